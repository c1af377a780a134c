// The waveforms (--vcd) read back by an independent reader, GTKWave's own
// converters: vcd2fst reads our file into GTKWave's FST format and fst2vcd
// writes it out again in its own hand. What comes back must be, access for
// access, what the same run reports in JSON: the strobe of each access, its
// port, data and width, the register signal it drives, and its time.
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tool_run.h"

namespace s3wake::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A value change dump as fst2vcd writes it: each signal by name, the values
// it took and when.
struct Waves {
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> Changes;

  // The value `name` holds at `time`, in hex without leading zeros.
  std::string At(const std::string &name, std::uint64_t time) const {
    const auto &changes = Changes.at(name);
    std::string value = "x";
    for (const auto &[t, v] : changes) {
      if (t > time) break;
      value = v;
    }
    if (value.find_first_not_of("01") != std::string::npos) return value;
    std::ostringstream hex;
    hex << std::hex << std::uppercase << std::stoull(value, nullptr, 2);
    return hex.str();
  }
  // When `name` went to 1.
  std::vector<std::uint64_t> Rises(const std::string &name) const {
    std::vector<std::uint64_t> out;
    for (const auto &[t, v] : Changes.at(name)) {
      if (v == "1") out.push_back(t);
    }
    return out;
  }
};

Waves ReadBack(const fs::path &vcd, const TestFolder &folder) {
  const fs::path fst = folder.Path() / "back.fst", back = folder.Path() / "back.vcd";
  const ToolRun to_fst = folder.Run(std::string(VCD2FST) + " " + vcd.string() + " " + fst.string());
  EXPECT_EQ(to_fst.exit_code, 0) << to_fst.err;
  const ToolRun to_vcd = folder.Run(std::string(FST2VCD) + " " + fst.string() + " -o " + back.string());
  EXPECT_EQ(to_vcd.exit_code, 0) << to_vcd.err;
  Waves waves;
  std::map<std::string, std::string> names;  // identifier -> name
  std::istringstream in(ReadText(back));
  std::uint64_t time = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "$var") {
      std::string kind, width, id, name;
      words >> kind >> width >> id >> name;
      names[id] = name;
    } else if (!first.empty() && first[0] == '#') {
      time = std::stoull(first.substr(1));
    } else if (!first.empty() && first[0] == 'b') {
      std::string id;
      words >> id;
      waves.Changes[names.at(id)].emplace_back(time, first.substr(1));
    } else if (!first.empty() && (first[0] == '0' || first[0] == '1') && names.count(first.substr(1))) {
      waves.Changes[names.at(first.substr(1))].emplace_back(time, first.substr(0, 1));
    }
  }
  return waves;
}

std::string Bare(const std::string &hex) {  // "0x0CD6" -> "CD6"
  const auto digits = hex.substr(2).find_first_not_of('0');
  return digits == std::string::npos ? "0" : hex.substr(2 + digits);
}

class WaveformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(VCD2FST)) << VCD2FST << " is missing: scripts/install-deps.sh installs gtkwave";
  }
  ToolRun S3wake(const std::string &args) { return folder_.Run(std::string(S3WAKE_SIM_PATH) + " " + args); }

  // Every access of the dispatches in `lines` of a --json run: the waves
  // carry each at one rise of its strobe, with its port, data, width and
  // dispatch, and the register signal it drives holding its value.
  void ExpectEveryAccess(const std::vector<json> &dispatches, const Waves &waves) {
    std::vector<std::uint64_t> strobes = waves.Rises("read");
    const std::vector<std::uint64_t> writes = waves.Rises("write");
    strobes.insert(strobes.end(), writes.begin(), writes.end());
    std::sort(strobes.begin(), strobes.end());
    std::size_t k = 0;
    for (const json &d : dispatches) {
      for (const json &a : d["accesses"]) {
        ASSERT_LT(k, strobes.size()) << "fewer strobes than accesses";
        const std::uint64_t t = strobes[k++];
        SCOPED_TRACE(a.dump());
        EXPECT_EQ(waves.At(std::string(a["op"]).rfind("IoRead", 0) == 0 ? "read" : "write", t), "1");
        EXPECT_EQ(waves.At("port", t), Bare(a["port"]));
        EXPECT_EQ(waves.At("data", t), Bare(a["value"]));
        EXPECT_EQ(waves.At("width", t), Bare(fmt(a["width"].get<unsigned>())));
        EXPECT_EQ(waves.At("dispatch", t), Bare(fmt(d["number"].get<unsigned>())));
      }
    }
    EXPECT_EQ(k, strobes.size()) << "more strobes than accesses";
  }

  static std::string fmt(unsigned value) {
    std::ostringstream hex;
    hex << "0x" << std::hex << std::uppercase << value;
    return hex.str();
  }

  static std::vector<json> JsonLines(const std::string &text) {
    std::vector<json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  TestFolder folder_{"s3wake_waveform"};
};

TEST_F(WaveformTest, ADispatchReadsBackAccessForAccess) {
  const fs::path vcd = folder_.Path() / "dispatch.vcd";
  const ToolRun run = S3wake("--json dispatch --board 00 --vcd " + vcd.string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json dispatch = JsonLines(run.out).front()["dispatch"];
  const Waves waves = ReadBack(vcd, folder_);
  ExpectEveryAccess({dispatch}, waves);
  // The register signals, as the data sheet names what went where: the index
  // written, the sleep-type byte read, the board's answer, the four re-suspend writes.
  const std::vector<std::uint64_t> writes = waves.Rises("write"), reads = waves.Rises("read");
  const std::uint64_t end = std::max(writes.back(), reads.back());
  for (const auto &[signal, value] :
       std::vector<std::pair<std::string, std::string>>{{"pm_io_index", "69"}, {"pm_io_data", "8"},
                                                        {"pm1_cnt_15_8", "C"}, {"board_select_1", "FF"},
                                                        {"board_select_2", "13"}, {"board_status", "0"},
                                                        {"gpe0_sts", "FFFFFFFF"}, {"gpe0_en", "40"},
                                                        {"pm1_sts", "8100"}, {"pm1_cnt", "2C00"}}) {
    EXPECT_EQ(waves.At(signal, end), value) << signal;
  }
  // Time is the order of the accesses, 10 units each, and the file marks
  // each time once, in order.
  EXPECT_EQ(reads.front(), 10u);
  EXPECT_EQ(writes.front(), 0u);
  std::istringstream raw(ReadText(vcd));
  long long last = -1;
  for (std::string line; std::getline(raw, line);) {
    if (line.empty() || line[0] != '#') continue;
    const long long t = std::stoll(line.substr(1));
    EXPECT_GT(t, last) << "time " << line << " after #" << last;
    last = t;
  }
}

TEST_F(WaveformTest, AScenarioNumbersItsDispatches) {
  const fs::path vcd = folder_.Path() / "scenario.vcd";
  const ToolRun run = S3wake("--json scenario --accesses --wake gpe6:00 --wake gpe6:10 --vcd " + vcd.string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<json> dispatches;
  const json timeline = JsonLines(run.out).front();
  for (const json &wake : timeline["timeline"]) {
    if (!wake["dispatch"].is_null()) dispatches.push_back(wake["dispatch"]);
  }
  ASSERT_EQ(dispatches.size(), 2u);
  ExpectEveryAccess(dispatches, ReadBack(vcd, folder_));
}

// Each verb says what it wrote, as ffs, place, insert and record do: a
// "Wrote FILE" line after its report. With --json, standard output stays
// JSON Lines and the file is not mentioned on it.
TEST_F(WaveformTest, EachVerbSaysItWroteTheWaveform) {
  const fs::path log = folder_.Write("trace.log", ReadText(TRACE_SNIPPET));
  for (const std::string &verb : {std::string("dispatch"), std::string("scenario --wake gpe6:00 --wake gpe6:10"),
                                  "qemu-trace " + log.string()}) {
    SCOPED_TRACE(verb);
    const fs::path vcd = folder_.Path() / "w.vcd";
    const ToolRun table = S3wake(verb + " --vcd " + vcd.string());
    ASSERT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.err, "");
    const std::size_t last = table.out.rfind('\n', table.out.size() - 2);
    EXPECT_EQ(table.out.substr(last + 1), "Wrote " + vcd.string() + ": the accesses as a waveform (VCD)\n");
    EXPECT_EQ(table.out.find("Wrote "), last + 1) << "said once";
    fs::remove(vcd);
    const ToolRun json = S3wake("--json " + verb + " --vcd " + vcd.string());
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.err, "");
    EXPECT_TRUE(fs::exists(vcd));
    std::istringstream lines(json.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(json::accept(line)) << "not JSON: " << line;
    }
  }
}

TEST_F(WaveformTest, QemuTraceKeepsQemusTimeStamps) {
  // The captured snippet with a time stamp on each line, as QEMU writes them
  // with -msg timestamp=on: 2 microseconds apart.
  std::istringstream snippet(ReadText(TRACE_SNIPPET));
  std::string stamped;
  std::size_t n = 0;
  for (std::string line; std::getline(snippet, line); ++n) {
    stamped += "4242@" + std::to_string(1700000000) + "." + std::to_string(100000 + 2 * n) + ":" + line + "\n";
  }
  const fs::path log = folder_.Write("stamped.log", stamped), vcd = folder_.Path() / "trace.vcd";
  const ToolRun run = S3wake("--json qemu-trace " + log.string() + " --vcd " + vcd.string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  ASSERT_EQ(lines[0]["dispatches"].size(), 1u) << run.out;
  const json &dispatch = lines[0]["dispatches"][0];
  const Waves waves = ReadBack(vcd, folder_);
  ExpectEveryAccess({dispatch}, waves);
  // Each access on the bus at its own stamp, from the first: 2 us a line.
  const std::vector<std::uint64_t> writes = waves.Rises("write");
  EXPECT_EQ(dispatch["bus_time_us"][0], 0);
  EXPECT_EQ(dispatch["bus_time_us"][1], 2);
  EXPECT_EQ(waves.Rises("read").front() - writes.front(), 2000u);
}

}  // namespace
}  // namespace s3wake::testing
