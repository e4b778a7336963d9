# calmhand_add_asset_table(<target> DIR <built page folder> INLINE_SCRIPT <file>
#                          SYMBOL <accessor> [DEPENDS <files or targets>...])
# Compiles a folder of built page files into a static library <target> that
# defines `const calmhand::shell::AssetTable& <accessor>()` (declared in the
# generated header <accessor>.hpp), and writes a manifest (file list, sizes,
# media types, SHA-256 of every file, the script hashes and the inline
# script's hash) whose path is the target's CALMHAND_ASSET_MANIFEST property.
# INLINE_SCRIPT holds the exact text of the root document's inline script.
# DEPENDS names what produces the folder when it is built (e.g. the page
# build's stamp), so the table follows it.
function(calmhand_add_asset_table target)
  cmake_parse_arguments(A "" "DIR;INLINE_SCRIPT;SYMBOL" "DEPENDS" ${ARGN})
  if(NOT A_DIR OR NOT A_INLINE_SCRIPT OR NOT A_SYMBOL)
    message(FATAL_ERROR "calmhand_add_asset_table(${target}): DIR, INLINE_SCRIPT and SYMBOL are required")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS "${A_DIR}/*")
  add_custom_command(
    OUTPUT "${out}/${A_SYMBOL}.cpp" "${out}/include/${A_SYMBOL}.hpp" "${out}/manifest.json"
    COMMAND calmhand_asset_table --dir "${A_DIR}" --inline-script "${A_INLINE_SCRIPT}" --symbol "${A_SYMBOL}"
            --source "${out}/${A_SYMBOL}.cpp" --header "${out}/include/${A_SYMBOL}.hpp"
            --manifest "${out}/manifest.json"
    DEPENDS calmhand_asset_table ${page_files} "${A_INLINE_SCRIPT}" ${A_DEPENDS}
    COMMENT "Compiling the page in ${A_DIR} into ${target}"
    VERBATIM)
  add_library(${target} STATIC "${out}/${A_SYMBOL}.cpp")
  target_include_directories(${target} PUBLIC "${out}/include")
  target_link_libraries(${target} PUBLIC calmhand::shell)
  set_target_properties(${target} PROPERTIES CALMHAND_ASSET_MANIFEST "${out}/manifest.json")
endfunction()
