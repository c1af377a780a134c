// Every single-bit flip of an image's code, proved: how many the proof
// PROVES, DISPROVES and leaves UNDECIDED, and whether each answer holds up.
// A flip proved correct must also be proved equivalent to the image by
// diff's proof (two proofs of one fact, on different queries); a flip
// disproved must come with a counterexample that the emulator replays, the
// dispatch parting from the data sheet on that machine where the proof says
// it does (the same field, the same access). Anything else is a
// fault in the prover, the emulator or the census, and exits 1.
//
//   flip_census IMAGE [THREADS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "emulator/image_runner.h"
#include "emulator/pe_image.h"
#include "pe/pe_file.h"
#include "report_printer/model_words.h"
#include "prover/prover.h"
#include "sweep/agreement.h"

namespace {

using namespace s3wake;

struct Flip {
  std::uint32_t Offset = 0;  // in the file
  unsigned Bit = 0;
};

// How a counterexample replays, when it does as the census wants; one that
// parts elsewhere or not at all is a fault of one of the two models.
enum class Replay : std::uint8_t {
  kSameFirst,       // the dispatch parts from the data sheet where the proof says
  kNotBuildable,    // the proof says dispatch cannot build the machine
};

struct Outcome {
  prover::Answer Answer = prover::Answer::kUndecided;
  std::string Why;  // UNDECIDED: what stopped it; a fault: what
  bool EntryEspMatters = false;
  std::optional<prover::Answer> Equivalence;  // PROVED flips: diff's proof
  std::optional<Replay> Replayed;             // DISPROVED flips
  bool Fault = false;
};

llvm::Expected<std::unique_ptr<PeImage>> LaidOut(const std::vector<std::uint8_t> &bytes, const std::string &name) {
  auto file = pe::ParsePeFile(bytes, name);
  if (!file) return file.takeError();
  return MakePeImage(std::move(*file));
}

Outcome Census(const PeImage &shipped, const std::vector<std::uint8_t> &bytes, Flip flip) {
  Outcome out;
  std::vector<std::uint8_t> flipped = bytes;
  flipped[flip.Offset] = static_cast<std::uint8_t>(flipped[flip.Offset] ^ (1u << flip.Bit));
  const std::string name = fmt::format("flip_{:X}_{}", flip.Offset, flip.Bit);
  auto image = LaidOut(flipped, name);
  if (!image) {
    out.Why = llvm::toString(image.takeError());
    out.Fault = true;
    return out;
  }
  auto proof = prover::ProveImage(**image);
  if (!proof) {
    out.Why = llvm::toString(proof.takeError());
    out.Fault = true;
    return out;
  }
  out.Answer = proof->Result;
  if (proof->Result == prover::Answer::kUndecided) {
    out.Why = proof->Stopped ? prover::StopToken(proof->Stopped->Why) : "no reason given";
    if (proof->Stopped && proof->Stopped->Why == prover::Stop::kNotModelled) out.Why += " " + proof->Stopped->Opcode;
    return out;
  }
  if (proof->Result == prover::Answer::kProved) {
    const prover::EquivalenceReport same = prover::ProveEquivalence(shipped, **image);
    out.Equivalence = same.Result;
    if (same.Result == prover::Answer::kDisproved) {
      out.Fault = true;
      out.Why = "proved correct, but diff's proof finds a machine where it parts from the image";
    }
    return out;
  }
  const prover::Counterexample &c = *proof->Counter;
  out.EntryEspMatters = c.EntryEspMatters;
  if (!c.Replayable) {
    out.Replayed = Replay::kNotBuildable;
    return out;
  }
  MachineConfig machine = c.Machine;
  RunnerOptions options;
  if (c.LoadAddress != proof->ImageBase) options.LoadAddress = c.LoadAddress;
  if (c.EntryEspMatters) {
    machine.EntryEsp = c.EntryEsp;
    options.EntryEsp = c.EntryEsp;
  }
  auto runner = ImageRunner::FromImage(std::make_unique<PeImage>(**image), options);
  if (!runner) {
    out.Fault = true;
    out.Why = "the counterexample's machine does not run: " + llvm::toString(runner.takeError());
    return out;
  }
  const sweep::Dispatched got = sweep::DispatchOn(**runner, machine);
  const auto parted = sweep::FirstDisagreement(got, sweep::Expected(machine));
  if (!parted) {
    out.Fault = true;
    out.Why = fmt::format("the counterexample ({}) does not replay: the dispatch does what the data sheet says",
                          prover::ViolationToken(c.What));
  } else if (c.First && parted->What == c.First->What &&
             (parted->What != sweep::Disagreement::Field::kAccess || parted->Access == c.First->Access)) {
    out.Replayed = Replay::kSameFirst;
  } else {
    auto field = [](const sweep::Disagreement &d) {
      return d.What == sweep::Disagreement::Field::kAccess ? fmt::format("access {}", d.Access + 1)
                                                           : std::string(sweep::DisagreementToken(d.What));
    };
    // The replay must part where the proof says: anywhere else, one of the
    // two models is wrong about the machine.
    out.Fault = true;
    out.Why = fmt::format("the proof ({} at RVA 0x{:X}: {}) parts at {}; the replay at {}: {}",
                          prover::ViolationToken(c.What), c.Rva, c.Instruction, c.First ? field(*c.First) : "nothing",
                          field(*parted), FirstBreach(got.Result));
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: flip_census IMAGE [THREADS]\n");
    return 2;
  }
  const std::string path = argv[1];
  const unsigned threads = argc == 3 ? static_cast<unsigned>(std::max(1, std::atoi(argv[2]))) : 4;
  auto file = pe::LoadPeFile(path);
  if (!file) {
    std::fprintf(stderr, "flip_census: %s\n", llvm::toString(file.takeError()).c_str());
    return 2;
  }
  const auto all = file->Bytes();
  const std::vector<std::uint8_t> bytes(all.begin(), all.end());
  auto shipped = LoadPeImage(path);
  if (!shipped) {
    std::fprintf(stderr, "flip_census: %s\n", llvm::toString(shipped.takeError()).c_str());
    return 2;
  }
  // Every bit of the code's bytes in the file, as the emulator takes them.
  const auto at = file->FileOffsetOf((*shipped)->CodeRva, (*shipped)->CodeSize);
  if (!at) {
    std::fprintf(stderr, "flip_census: %s: the code is not all in the file\n", path.c_str());
    return 2;
  }
  std::vector<Flip> flips;
  for (std::uint32_t i = 0; i < (*shipped)->CodeSize; ++i) {
    for (unsigned bit = 0; bit < 8; ++bit) flips.push_back({static_cast<std::uint32_t>(*at) + i, bit});
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<Outcome> outcomes(flips.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < flips.size(); i = next++) outcomes[i] = Census(**shipped, bytes, flips[i]);
    });
  }
  for (std::thread &t : pool) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::size_t proved = 0, disproved = 0, undecided = 0, faults = 0, esp_matters = 0;
  std::map<std::string, std::size_t> equivalence, replay, stopped;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome &o = outcomes[i];
    if (o.Fault) {
      ++faults;
      std::printf("FAULT  file offset 0x%X bit %u: %s\n", flips[i].Offset, flips[i].Bit, o.Why.c_str());
      continue;
    }
    switch (o.Answer) {
      case prover::Answer::kProved:
        ++proved;
        ++equivalence[o.Equivalence ? prover::AnswerToken(*o.Equivalence) : "not run"];
        break;
      case prover::Answer::kDisproved: {
        ++disproved;
        esp_matters += o.EntryEspMatters ? 1 : 0;
        const char *r = !o.Replayed                         ? "?"
                        : *o.Replayed == Replay::kSameFirst ? "replays, parting where the proof says"
                                                            : "only a machine dispatch cannot build";
        ++replay[r];
        break;
      }
      case prover::Answer::kUndecided:
        ++undecided;
        ++stopped[o.Why];
        break;
    }
  }
  std::printf("single-bit flips of the code of %s: %zu (%zu bytes x 8), %.1f s on %u threads\n", path.c_str(),
              flips.size(), flips.size() / 8, seconds, threads);
  std::printf("  PROVED     %5zu   diff's proof of each against the image:", proved);
  for (const auto &[k, n] : equivalence) std::printf(" %s %zu", k.c_str(), n);
  std::printf("\n  DISPROVED  %5zu   %zu of them need their entry esp; the counterexamples:", disproved, esp_matters);
  for (const auto &[k, n] : replay) std::printf(" %s %zu;", k.c_str(), n);
  std::printf("\n  UNDECIDED  %5zu  ", undecided);
  for (const auto &[k, n] : stopped) std::printf(" %s %zu;", k.c_str(), n);
  std::printf("\n  faults     %5zu\n", faults);
  return faults == 0 ? 0 : 1;
}
