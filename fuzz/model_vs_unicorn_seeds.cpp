// Seeds for the model_vs_unicorn fuzzer: each form of the prover's table,
// its one encoding padded to 15 bytes, then registers pointing at a little
// memory and a few flags. Written at build time from the table itself, so
// that a form added to the model is a seed at once.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "prover/forms.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: model_vs_unicorn_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const s3wake::prover::InstructionForm &form : s3wake::prover::kForms) {
    std::vector<std::uint8_t> input;
    const std::string_view hex = form.Sample;
    for (std::size_t i = 0; i + 2 <= hex.size(); i += 3) {
      input.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    input.resize(15, 0x90);
    // eax ecx edx ebx esp ebp esi edi, eflags (CF ZF), then the memory seed.
    const std::uint32_t words[] = {0x80000000, 0x00401000, 0x0000FFFF, 0x00000001, 0x0030FFF4,
                                   0x0030FFF0, 0x7FFFFFFF, 0xFFFFFFFF, 0x00000041, 0x00000001};
    for (const std::uint32_t w : words) {
      for (int b = 0; b < 4; ++b) input.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
    std::ofstream out(dir + "/" + std::string(form.Opcode), std::ios::binary);
    out.write(reinterpret_cast<const char *>(input.data()), static_cast<std::streamsize>(input.size()));
    if (!out) {
      std::fprintf(stderr, "model_vs_unicorn_seeds: cannot write %s/%s\n", dir.c_str(), std::string(form.Opcode).c_str());
      return 1;
    }
  }
  return 0;
}
