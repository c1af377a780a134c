// test_bed_boot: `scripts/boot.sh --test-bed` in one run. Boots the S3 test
// guest on the QEMU test bed with the board playing the given answers (one
// per wake; the boot's is 0x10), prints the wake-by-wake story, and exits 0
// when the run went as the board's answers say, 1 when it did not (each
// problem one line on stderr), 2 for bad input.
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "tests/test_bed/test_bed_run.h"

namespace {

int Fail(int status, const std::string &message) {
  std::cerr << "test_bed_boot: error: " << message << "\n";
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace s3wake::qemu;
  CLI::App app{"Boot the S3 test guest on the QEMU test bed and show each wake"};
  TestBedConfig config;
  std::string answers = "00,10", image;
  app.add_option("--qemu", config.Os.Qemu, "the test bed's qemu-system-x86_64")->required();
  app.add_option("--firmware", config.Os.Firmware, "OVMF code image with the module")->required();
  app.add_option("--vars", config.Os.VarsTemplate, "OVMF variable store template")->required();
  app.add_option("--kernel", config.Os.Kernel, "the guest's kernel")->required();
  app.add_option("--initrd", config.Os.Initrd, "the guest's initramfs")->required();
  app.add_option("--image", image, "the module's image, to explain each dispatch")->required();
  app.add_option("--dir", config.Os.Dir, "where the serial log and the vars copy go")->required();
  app.add_option("--board-answers", answers,
                 "the board's answer at each wake: hex bytes or 'none', by commas; the last repeats")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return Fail(2, e.what());
  }

  auto wake_answers = ParseBoardAnswers(answers);
  if (!wake_answers) return Fail(2, "--board-answers: " + llvm::toString(wake_answers.takeError()));
  auto script = ScriptForWakes(*wake_answers);
  if (!script) return Fail(2, "--board-answers: " + llvm::toString(script.takeError()));
  config.Answers = script->Answers;
  config.Os.Cycles = script->GuestSleeps;
  for (const std::string &path : {config.Os.Qemu, config.Os.Firmware, config.Os.VarsTemplate, config.Os.Kernel,
                                  config.Os.Initrd, image}) {
    if (!std::filesystem::exists(path)) return Fail(2, path + " does not exist");
  }
  auto runner = s3wake::ImageRunner::Load(image);
  if (!runner) return Fail(2, llvm::toString(runner.takeError()));

  std::cout << TestBedBanner(*script, config.Os.Dir);
  const TestBedRun run = RunTestBed(config);
  const TestBedReport report = CheckTestBed(run, config, **runner);
  PrintTestBedStory(std::cout, report);
  std::cout.flush();
  for (const std::string &p : report.Problems) std::cerr << "test_bed_boot: error: " << p << "\n";
  return report.Problems.empty() ? 0 : 1;
}
