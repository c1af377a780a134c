#include "firmware_volume/lzma_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <llvm/Support/raw_ostream.h>
#include <lzma.h>

#include "support/error.h"

namespace s3wake::fv {
namespace {

// lzma_end frees what liblzma allocated inside the stream, so it must run before the struct itself
// is deleted. Ownership through Stream covers the early error returns too.
struct StreamCloser {
  void operator()(lzma_stream *s) const {
    lzma_end(s);
    delete s;
  }
};
using Stream = std::unique_ptr<lzma_stream, StreamCloser>;

Stream NewStream() { return Stream(new lzma_stream(LZMA_STREAM_INIT)); }

// Runs a coder over all of `in` into `out`, which must end up exactly full
// unless it may `grow`. Why it stopped short, if it did.
std::optional<Why> Run(lzma_stream *s, llvm::ArrayRef<std::uint8_t> in, std::vector<std::uint8_t> *out, bool grow) {
  s->next_in = in.data();
  s->avail_in = in.size();
  std::size_t produced = 0;
  for (;;) {
    if (grow && produced == out->size()) out->resize(std::max<std::size_t>(4096, out->size() * 2));
    s->next_out = out->data() + produced;
    s->avail_out = out->size() - produced;
    const lzma_ret ret = lzma_code(s, LZMA_FINISH);
    produced = out->size() - s->avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_BUF_ERROR && !grow) return Why(MalformedReason::kLzmaDataShort).WithBound(out->size());
    if (ret == LZMA_DATA_ERROR) return Why(MalformedReason::kLzmaCorrupt).WithFound(ret);
    if (ret != LZMA_OK) return Why(MalformedReason::kLzmaDecoderFailed).WithFound(ret);
    if (!grow && s->avail_out == 0 && s->avail_in == 0) break;
    if (!grow && s->avail_out == 0) return Why(MalformedReason::kLzmaDataPastSize);
  }
  if (!grow && produced != out->size()) {
    return Why(MalformedReason::kLzmaDataEndsEarly).WithFound(produced).WithBound(out->size());
  }
  out->resize(produced);
  return std::nullopt;
}

llvm::Error Refused(Why why) { return llvm::make_error<LzmaRefused>(std::move(why)); }

}  // namespace

char LzmaRefused::ID = 0;

void LzmaRefused::log(llvm::raw_ostream &os) const { os << ReasonWords(why_); }

llvm::Expected<LzmaHeader> ReadLzmaHeader(llvm::ArrayRef<std::uint8_t> stream) {
  if (stream.size() < kLzmaHeaderSize) return Refused(Why(MalformedReason::kLzmaHeaderShort).WithAvailable(stream.size()));
  LzmaHeader h;
  h.Properties = stream[0];
  std::memcpy(&h.DictionarySize, stream.data() + 1, 4);
  std::memcpy(&h.UncompressedSize, stream.data() + 5, 8);
  if (h.Properties >= 9 * 5 * 5) return Refused(Why(MalformedReason::kLzmaBadProperties).WithFound(h.Properties));
  return h;
}

llvm::Expected<std::vector<std::uint8_t>> LzmaDecompress(llvm::ArrayRef<std::uint8_t> stream,
                                                         std::uint64_t max_size) {
  auto header = ReadLzmaHeader(stream);
  if (!header) return header.takeError();
  if (header->UncompressedSize == UINT64_MAX) return Refused(Why(MalformedReason::kLzmaSizeUnknown));
  if (header->UncompressedSize > max_size) {
    return Refused(Why(MalformedReason::kLzmaAboveBound).WithFound(header->UncompressedSize).WithBound(max_size));
  }
  // The dictionary never needs to be larger than the output: a header that
  // claims 4 GiB of dictionary allocates no more than the data it holds.
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 0)) Bug("liblzma has no preset 0");
  options.lc = header->Properties % 9;
  options.lp = (header->Properties / 9) % 5;
  options.pb = header->Properties / 45;
  options.dict_size = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      std::min<std::uint64_t>(header->DictionarySize, header->UncompressedSize), LZMA_DICT_SIZE_MIN,
      std::uint64_t{1} << 30));
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = static_cast<std::uint32_t>(header->UncompressedSize);
  options.ext_size_high = static_cast<std::uint32_t>(header->UncompressedSize >> 32);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream s = NewStream();
  if (lzma_raw_decoder(s.get(), filters) != LZMA_OK) {
    return Refused(Why(MalformedReason::kLzmaPropertiesNotDecodable).WithFound(header->Properties));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(header->UncompressedSize));
  if (out.empty()) return out;
  if (std::optional<Why> why = Run(s.get(), stream.drop_front(kLzmaHeaderSize), &out, false)) return Refused(*why);
  return out;
}

llvm::Expected<std::vector<std::uint8_t>> LzmaCompress(llvm::ArrayRef<std::uint8_t> data, std::uint32_t preset) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, preset)) return BadInput(fmt::format("LZMA: no preset {}", preset));
  options.ext_flags = 0;  // no end marker: the size is in the header
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream s = NewStream();
  if (lzma_raw_encoder(s.get(), filters) != LZMA_OK) return BadInput("LZMA: encoder set-up failed");

  std::vector<std::uint8_t> out(kLzmaHeaderSize);
  out[0] = static_cast<std::uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc);
  std::memcpy(out.data() + 1, &options.dict_size, 4);
  const std::uint64_t size = data.size();
  std::memcpy(out.data() + 5, &size, 8);

  std::vector<std::uint8_t> body(data.size() / 4 + 4096);
  if (std::optional<Why> why = Run(s.get(), data, &body, true)) {
    return BadInput(fmt::format("LZMA encoding: liblzma error {}", why->Found));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace s3wake::fv
