// settings.json: the byte-exact file, the reading rules, what a reader does
// with a broken file, atomic saving, and the data folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "calmhand/platform-windows/data_dir.hpp"
#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::host {
namespace {

// Exercises settings reading and saving through real files in a temporary folder, with a
// fault-injecting file layer for failures that are hard to cause otherwise. Loading falls back to
// the default config when a file can't be used, so most cases store values that differ from the
// defaults: a fallback then can't pass for a successful read. Saving is judged by reading the file
// back and by listing its folder for leftovers. The last test covers how the data folder is chosen
// from the environment, with a lookup function in place of the real one.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"schema_version\": 2,\n"
    "  \"enabled\": true,\n"
    "  \"preset\": \"steady_smoother\",\n"
    "  \"precision_key_code\": 18\n"
    "}";

TEST(Settings, DefaultFileIsByteExact) {
  const std::string text = serialize_host_config(HostConfig{});
  EXPECT_EQ(text, kDefaultFile);
  // The size also pins the missing newline after the closing brace: one more byte would make it
  // 104.
  EXPECT_EQ(text.size(), 103u);
}

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<HostConfig> want;  // none: the file is broken
};

// The arguments follow the field order of HostConfig. The preset is a number here but a name in
// the file: in the table below 0 goes with "reference", 1 with "heavy" and 6 with "steady_strong".
HostConfig with(std::uint32_t schema, bool enabled, std::uint8_t preset, std::uint32_t key) {
  return HostConfig{schema, enabled, preset, key};
}

TEST(Settings, ParseTable) {
  // Adds only the braces, so a case spells out its members and nothing else.
  const auto obj = [](std::string_view body) { return "{" + std::string(body) + "}"; };
  // The four required members with their default values, without a closing brace, so that a case
  // can append a further member after a comma.
  const std::string all = R"("schema_version":2,"enabled":true,"preset":"steady_smoother","precision_key_code":18)";
  // A case without a config must be refused as a whole: one bad member is not replaced by its
  // default. The number cases sit on the limit, 4294967295 being accepted and 4294967296 refused,
  // and 2.0 is refused although its value is whole. The truncated case keeps 60 bytes: the first
  // three lines take 44, so the cut falls 16 bytes into the preset line, inside the preset's name.
  const ParseCase cases[] = {
      {"defaults", std::string(kDefaultFile), HostConfig{}},
      {"compact", obj(all), HostConfig{}},
      {"any order",
       obj(R"("precision_key_code":0,"preset":"heavy","enabled":false,"schema_version":7)"), with(7, false, 1, 0)},
      {"unknown key ignored", obj(all + R"(,"theme":{"a":[1,2,{"b":null}]})"), HostConfig{}},
      {"white space after", std::string(kDefaultFile) + " \n\t", HostConfig{}},
      {"u32 max", obj(R"("schema_version":4294967295,"enabled":true,"preset":"reference","precision_key_code":4294967295)"),
       with(4294967295u, true, 0, 4294967295u)},
      {"every preset name", obj(R"("schema_version":2,"enabled":true,"preset":"steady_strong","precision_key_code":18)"),
       with(2, true, 6, 18)},
      {"missing precision key", obj(R"("schema_version":2,"enabled":true,"preset":"steady_smoother")"), std::nullopt},
      {"missing schema", obj(R"("enabled":true,"preset":"steady_smoother","precision_key_code":18)"), std::nullopt},
      {"repeated key", obj(all + R"(,"enabled":false)"), std::nullopt},
      {"unknown preset", obj(R"("schema_version":2,"enabled":true,"preset":"turbo","precision_key_code":18)"), std::nullopt},
      {"preset wrong case", obj(R"("schema_version":2,"enabled":true,"preset":"Heavy","precision_key_code":18)"),
       std::nullopt},
      {"enabled as string", obj(R"("schema_version":2,"enabled":"yes","preset":"heavy","precision_key_code":18)"),
       std::nullopt},
      {"negative number", obj(R"("schema_version":-1,"enabled":true,"preset":"heavy","precision_key_code":18)"),
       std::nullopt},
      {"above u32", obj(R"("schema_version":2,"enabled":true,"preset":"heavy","precision_key_code":4294967296)"),
       std::nullopt},
      {"float", obj(R"("schema_version":2.0,"enabled":true,"preset":"heavy","precision_key_code":18)"), std::nullopt},
      {"null value", obj(R"("schema_version":2,"enabled":null,"preset":"heavy","precision_key_code":18)"), std::nullopt},
      {"trailing text", std::string(kDefaultFile) + "x", std::nullopt},
      {"two objects", std::string(kDefaultFile) + "{}", std::nullopt},
      {"array", "[" + std::string(kDefaultFile) + "]", std::nullopt},
      {"truncated", std::string(kDefaultFile.substr(0, 60)), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    const auto got = parse_host_config(c.text);
    if (c.want) {
      // The assertion has to come before the dereference below, since a refused text holds an
      // error and no config.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

TEST(Settings, SavedFileReadsBackAndKeepsTheSchemaVersion) {
  test::TempDir dir;
  // Neither folder exists yet, so the save has to create both.
  const auto path = dir / "deep" / "CalmHand" / "settings.json";
  // Schema 7 is not the default 2, which shows that a save writes back the version it was given
  // instead of its own.
  const HostConfig config = with(7, false, 4, 0);
  ASSERT_TRUE(save_host_config(path, config));
  EXPECT_EQ(load_host_config(path), config);
  EXPECT_EQ(dir.read("deep/CalmHand/settings.json"), serialize_host_config(config));
  // No temporary file is left beside it.
  EXPECT_EQ(dir.names("deep/CalmHand"), (std::vector<std::string>{"settings.json"}));
}

TEST(Settings, ExtraKeyIsLostAtTheNextSave) {
  test::TempDir dir;
  dir.write("settings.json", R"({"schema_version":2,"enabled":false,"preset":"heavy","precision_key_code":18,"theme":1})");
  const HostConfig config = load_host_config(dir / "settings.json");
  // The unknown member does not spoil the read, but the config has no field to carry it, so the
  // save below can't write it again.
  EXPECT_EQ(config, with(2, false, 1, 18));
  ASSERT_TRUE(save_host_config(dir / "settings.json", config));
  EXPECT_EQ(dir.read("settings.json").find("theme"), std::string::npos);
}

// Readers other than the host's start-up never move the file: a reader that
// did so could take away the user's settings on a passing fault.
TEST(Settings, BrokenFileIsMovedAsideOnlyByTheStartupRead) {
  test::TempDir dir;
  const std::string broken = R"({"schema_version":2,"enabled":false,"preset":"turbo","precision_key_code":18})";
  dir.write("settings.json", broken);

  // Without the second argument the load only reports defaults; the broken text stays in place and
  // no backup appears.
  EXPECT_EQ(load_host_config(dir / "settings.json"), HostConfig{});
  EXPECT_EQ(dir.read("settings.json"), broken);
  EXPECT_FALSE(dir.exists("settings.json.bak"));

  // An existing backup must not block the move: the newly broken file takes its place.
  dir.write("settings.json.bak", "older backup");
  EXPECT_EQ(load_host_config(dir / "settings.json", BrokenSettings::move_aside), HostConfig{});
  EXPECT_FALSE(dir.exists("settings.json"));
  EXPECT_EQ(dir.read("settings.json.bak"), broken);
}

// A file that can't be read as text is treated differently from one that reads but doesn't parse:
// even the start-up mode leaves it where it is.
TEST(Settings, UnreadableFileGivesDefaultsAndStaysWhereItIs) {
  test::TempDir dir;
  // Missing.
  EXPECT_EQ(load_host_config(dir / "settings.json", BrokenSettings::move_aside), HostConfig{});
  // The load must not create the missing settings file, nor a backup of it.
  EXPECT_TRUE(dir.names().empty());
  // Not UTF-8 (a byte 0xFF inside an otherwise valid record).
  const std::string bad = std::string(R"({"schema_version":2,"enabled":false,"preset":"heavy","precision_key_code":18,"x":")") +
                          "\xFF" + "\"}";
  // The member "x" would be ignored as unknown, so the invalid byte is the only thing wrong with
  // this record.
  dir.write("settings.json", bad);
  EXPECT_EQ(load_host_config(dir / "settings.json", BrokenSettings::move_aside), HostConfig{});
  EXPECT_EQ(dir.read("settings.json"), bad);
  EXPECT_FALSE(dir.exists("settings.json.bak"));
  // A folder in its place cannot be read either.
  std::filesystem::create_directories(dir / "folder" / "settings.json");
  EXPECT_EQ(load_host_config(dir / "folder" / "settings.json", BrokenSettings::move_aside), HostConfig{});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder" / "settings.json"));
}

// A file saved by an editor with a byte-order mark is read; one too large
// to be settings is moved aside without being read whole, and a pipe in
// its place neither hangs the start nor moves.
TEST(Settings, ByteOrderMarkIsSkippedAndGiantOrSpecialFilesNeverRead) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  const std::string good = R"({"schema_version":2,"enabled":false,"preset":"heavy","precision_key_code":18})";
  dir.write("settings.json", "\xEF\xBB\xBF" + good);
  // These values differ from the defaults, so the match proves that the text after the mark was
  // parsed.
  EXPECT_EQ(load_host_config(path, BrokenSettings::move_aside), with(2, false, 1, 18));
  dir.write("settings.json", "\xEF\xBB\xBF\xEF\xBB\xBF" + good);  // only one mark is skipped
  EXPECT_EQ(load_host_config(path), HostConfig{});

  // The closing brace is cut off and put back after the long member, which brings the file to more
  // than 200,000 bytes.
  const std::string giant = good.substr(0, good.size() - 1) + R"(,"x":[)" + std::string(200'000, '0') + "]}";
  dir.write("settings.json", giant);
  EXPECT_EQ(load_host_config(path, BrokenSettings::move_aside), HostConfig{});
  EXPECT_FALSE(dir.exists("settings.json"));
  // The backup has the full length, so the file was moved and not rewritten from a partial read.
  EXPECT_EQ(dir.read("settings.json.bak").size(), giant.size());

  // The path is free only because the giant file was just moved aside; mkfifo fails on an existing
  // name. Nobody opens the pipe for writing, so an ordinary blocking open for reading would wait
  // forever here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_host_config(path, BrokenSettings::move_aside), HostConfig{});
  EXPECT_TRUE(std::filesystem::is_fifo(path));
}

TEST(Settings, ABrokenBackupRenameIsIgnored) {
  test::TempDir dir;
  dir.write("settings.json", "{");
  FaultInjectingFiles files(real_files());
  files.fail_all(FileOp::replace);
  // The load still returns defaults when the move fails, and the broken file keeps its name and
  // contents.
  EXPECT_EQ(load_host_config(files, dir / "settings.json", BrokenSettings::move_aside), HostConfig{});
  EXPECT_EQ(dir.read("settings.json"), "{");
}

// The old contents stay whole whichever step of a save fails.
TEST(Settings, FailedSaveLeavesThePreviousFileWhole) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  // Must differ from HostConfig{}: the saves below try to write the defaults, and a load of a
  // missing or damaged file returns them too, so an equal config would hide a lost file.
  const HostConfig before = with(2, false, 2, 0);
  ASSERT_TRUE(save_host_config(path, before));
  for (const FileOp op : {FileOp::create_folders, FileOp::durable_create, FileOp::durable_write, FileOp::durable_flush,
                          FileOp::replace}) {
    // A fresh wrapper for each step, so that exactly one kind of operation fails in each round.
    FaultInjectingFiles files(real_files());
    files.fail_all(op);
    EXPECT_FALSE(save_host_config(files, path, HostConfig{})) << to_string(op);
    // Reads through the real files, not the failing wrapper, to see what is truly on disk.
    EXPECT_EQ(load_host_config(path), before) << to_string(op);
    // Nothing sweeps the data folder, so a failed save leaves no temporary.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"settings.json"})) << to_string(op);
  }
}

// LOCALAPPDATA is tried first, then HOME, then the system's temporary folder. An empty
// LOCALAPPDATA still wins and gives the relative path "CalmHand".
TEST(DataDir, FirstFormThatApplies) {
  using Env = std::map<std::string, std::string>;
  // Turns a map into the lookup function that data_dir takes, so the test neither reads nor
  // changes the real environment. The map is captured by copy, so the returned function doesn't
  // depend on the temporary argument.
  const auto lookup = [](const Env& env) {
    return [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(data_dir(lookup({{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}, {"HOME", "/home/u"}})),
            std::filesystem::path("C:\\Users\\u\\AppData\\Local") / "CalmHand");
  EXPECT_EQ(data_dir(lookup({{"HOME", "/home/u"}})), std::filesystem::path("/home/u/.local/share/CalmHand"));
  EXPECT_EQ(data_dir(lookup({})), std::filesystem::temp_directory_path() / "CalmHand");
  // Present counts, even when empty.
  EXPECT_EQ(data_dir(lookup({{"LOCALAPPDATA", ""}, {"HOME", "/home/u"}})), std::filesystem::path("CalmHand"));
}

}  // namespace
}  // namespace calmhand::host
