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
#
# The generator runs on the build machine. In the Windows cross build it is
# built with the host compiler as a small host build of this project (or
# taken from CALMHAND_HOST_ASSET_TABLE), and the table is written in the
# uncompressed brotli form, since no brotli decoder is built for Windows.
include_guard(GLOBAL)

if(CALMHAND_WINDOWS_BUILD)
  set(CALMHAND_HOST_ASSET_TABLE "" CACHE FILEPATH
    "A host build of calmhand_asset_table; empty: built here with the host compiler")
  if(CALMHAND_HOST_ASSET_TABLE)
    set(_calmhand_asset_tool "${CALMHAND_HOST_ASSET_TABLE}")
    set(_calmhand_asset_tool_target "")
  else()
    include(ExternalProject)
    set(_host "${CMAKE_BINARY_DIR}/host-tools")
    set(_calmhand_asset_tool "${_host}/build/apps/desktop/shell/asset-table/calmhand_asset_table")
    set(_calmhand_asset_tool_target calmhand_host_asset_table)
    ExternalProject_Add(calmhand_host_asset_table
      SOURCE_DIR "${PROJECT_SOURCE_DIR}"
      BINARY_DIR "${_host}/build"
      PREFIX "${_host}"
      CMAKE_ARGS
        -DCMAKE_BUILD_TYPE=Release
        -DCALMHAND_BUILD_TESTS=OFF
        -DCALMHAND_BUILD_BENCH=OFF
        -DCALMHAND_BUILD_TOOLS=OFF
        # A handful of sources: batching gains nothing here, and a batched
        # shell at -O3 trips a false null-dereference warning in nlohmann-json.
        -DCALMHAND_UNITY_BUILD=OFF
        -DCALMHAND_WERROR=${CALMHAND_WERROR}
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target calmhand_asset_table
      BUILD_BYPRODUCTS "${_calmhand_asset_tool}"
      INSTALL_COMMAND ""
      # The inner build is a no-op when nothing changed, and follows the
      # generator's sources when they do.
      BUILD_ALWAYS ON
      USES_TERMINAL_BUILD ON)
  endif()
  set(_calmhand_asset_store uncompressed)
else()
  set(_calmhand_asset_tool "$<TARGET_FILE:calmhand_asset_table>")
  set(_calmhand_asset_tool_target calmhand_asset_table)
  set(_calmhand_asset_store brotli)
endif()

# Callers in other folders see these through global properties.
set_property(GLOBAL PROPERTY CALMHAND_ASSET_TOOL "${_calmhand_asset_tool}")
set_property(GLOBAL PROPERTY CALMHAND_ASSET_TOOL_TARGET "${_calmhand_asset_tool_target}")
set_property(GLOBAL PROPERTY CALMHAND_ASSET_STORE "${_calmhand_asset_store}")

function(calmhand_add_asset_table target)
  get_property(_calmhand_asset_tool GLOBAL PROPERTY CALMHAND_ASSET_TOOL)
  get_property(_calmhand_asset_tool_target GLOBAL PROPERTY CALMHAND_ASSET_TOOL_TARGET)
  get_property(_calmhand_asset_store GLOBAL PROPERTY CALMHAND_ASSET_STORE)
  cmake_parse_arguments(A "" "DIR;INLINE_SCRIPT;SYMBOL" "DEPENDS" ${ARGN})
  if(NOT A_DIR OR NOT A_INLINE_SCRIPT OR NOT A_SYMBOL)
    message(FATAL_ERROR "calmhand_add_asset_table(${target}): DIR, INLINE_SCRIPT and SYMBOL are required")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS "${A_DIR}/*")
  set(tool_depends ${_calmhand_asset_tool_target})
  if(CALMHAND_WINDOWS_BUILD)
    list(APPEND tool_depends "${_calmhand_asset_tool}")
  endif()
  add_custom_command(
    OUTPUT "${out}/${A_SYMBOL}.cpp" "${out}/include/${A_SYMBOL}.hpp" "${out}/manifest.json"
    COMMAND "${_calmhand_asset_tool}" --dir "${A_DIR}" --inline-script "${A_INLINE_SCRIPT}" --symbol "${A_SYMBOL}"
            --source "${out}/${A_SYMBOL}.cpp" --header "${out}/include/${A_SYMBOL}.hpp"
            --manifest "${out}/manifest.json" --store ${_calmhand_asset_store}
    DEPENDS ${tool_depends} ${page_files} "${A_INLINE_SCRIPT}" ${A_DEPENDS}
    COMMENT "Compiling the page in ${A_DIR} into ${target}"
    VERBATIM)
  add_library(${target} STATIC "${out}/${A_SYMBOL}.cpp")
  target_include_directories(${target} PUBLIC "${out}/include")
  target_link_libraries(${target} PUBLIC calmhand::shell)
  set_target_properties(${target} PROPERTIES CALMHAND_ASSET_MANIFEST "${out}/manifest.json")
endfunction()
