/*
 * Turns the text of a QEMU trace log into port accesses, handed one at a time to the parser's
 * sink. ReadPortLog reads the stream in blocks and passes them to Feed, which joins lines split
 * between blocks; Line then has ParseLine decode each one, counts it and forwards it if it is a
 * port access. Finish must come once, after the last block, to deal with a line that has no
 * newline. An error from a line or from the sink stops the reading, except that an unparsable last
 * line is recorded as a cut.
 */
#include "bus_trace/bus_trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "support/error.h"
#include "support/files.h"

namespace s3wake::bus {
namespace {

// Takes a 0-based column and prints it 1-based, so an error at index 0 reads "column 1".
llvm::Error LineError(std::uint64_t line, std::size_t column, const std::string &what) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(), "QEMU trace line %llu, column %zu: %s",
                                 static_cast<unsigned long long>(line), column + 1, what.c_str());
}

// A cursor over one line that reads the "key value" pairs of the event.
class Fields {
 public:
  // The cursor keeps the whole line and starts part way in, so the columns in its errors count
  // from the start of the line, timestamp included.
  Fields(llvm::StringRef line, std::size_t start, std::uint64_t number)
      : line_(line), pos_(start), number_(number) {}

  // The key must end at a space or at the end of the line, so "addr" does not match "address". On
  // failure the cursor stays at the offending text, which is the column reported.
  llvm::Error Expect(llvm::StringRef key) {
    SkipSpaces();
    if (!line_.substr(pos_).startswith(key) ||
        (pos_ + key.size() < line_.size() && line_[pos_ + key.size()] != ' ')) {
      return LineError(number_, pos_, fmt::format("expected '{}'", key.str()));
    }
    pos_ += key.size();
    return llvm::Error::success();
  }

  // A number in the radix QEMU prints it in: 0x-prefixed hex or signed decimal.
  llvm::Expected<std::int64_t> Number(llvm::StringRef key) {
    if (llvm::Error e = Expect(key)) return e;
    SkipSpaces();
    const std::size_t start = pos_;
    // find gives npos for the last word on a line, and min turns that into the line's end.
    const std::size_t end = std::min(line_.find(' ', pos_), line_.size());
    llvm::StringRef text = line_.slice(start, end);
    pos_ = end;
    bool negative = text.consume_front("-");
    unsigned long long value = 0;
    const bool hex = text.consume_front("0x");
    // getAsInteger is false on success and fails on overflow or junk.
    if (text.empty() || text.getAsInteger(hex ? 16 : 10, value)) {
      return LineError(number_, start, fmt::format("'{}' is not a number", key.str()));
    }
    // Of the negative numbers only -1 gets through (and -0, as zero): "-2" and "-0x1" are out of
    // range.
    if (negative) {
      if (hex || value > 1) return LineError(number_, start, fmt::format("'{}' out of range", key.str()));
      return -static_cast<std::int64_t>(value);
    }
    std::int64_t out;
    // The bits are kept, so 0xffffffffffffffff comes out as -1, and ParseLine's casts back to
    // unsigned restore the address and value.
    std::memcpy(&out, &value, sizeof out);  // 64-bit values print as unsigned hex
    return out;
  }

  // The region name runs from the first quote to the last one on the line:
  // QEMU does not escape quotes in names.
  llvm::Expected<std::string> QuotedName() {
    if (llvm::Error e = Expect("name")) return e;
    SkipSpaces();
    // When the opening quote is the only one, rfind finds that same quote; the close == pos_ test
    // below rejects it.
    const std::size_t close = line_.rfind('\'');
    if (pos_ >= line_.size() || line_[pos_] != '\'' || close == pos_ || close == llvm::StringRef::npos) {
      return LineError(number_, pos_, "expected a quoted region name");
    }
    std::string name = line_.slice(pos_ + 1, close).str();
    pos_ = close + 1;
    return name;
  }

 private:
  void SkipSpaces() {
    while (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
  }
  llvm::StringRef line_;
  std::size_t pos_;
  std::uint64_t number_;
};

// The default case stands for 8 bytes, which holds because ParseLine rejects sizes other than 1,
// 2, 4 and 8.
IoOp PortOp(bool write, unsigned size) {
  switch (size) {
    case 1: return write ? IoOp::kIoWrite8 : IoOp::kIoRead8;
    case 2: return write ? IoOp::kIoWrite16 : IoOp::kIoRead16;
    case 4: return write ? IoOp::kIoWrite32 : IoOp::kIoRead32;
    default: return write ? IoOp::kIoWrite64 : IoOp::kIoRead64;
  }
}

}  // namespace

IoAccess BusAccess::AsIoAccess() const { return {PortOp(Write, Size), Address, Value}; }

// The fields are read in one fixed order, and each call moves the cursor past its own pair, so a
// missing or reordered key is an error. The mr number must parse but is not kept.
llvm::Expected<std::optional<BusAccess>> ParseLine(llvm::StringRef line, std::uint64_t number) {
  // The log backend may put "pid@seconds:" before the event name.
  static constexpr llvm::StringRef kRead = "memory_region_ops_read ";
  static constexpr llvm::StringRef kWrite = "memory_region_ops_write ";
  BusAccess access;
  access.Line = number;
  std::size_t start = line.find(kRead);
  if (start != llvm::StringRef::npos) {
    start += kRead.size();
  } else if ((start = line.find(kWrite)) != llvm::StringRef::npos) {
    start += kWrite.size();
    access.Write = true;
  } else {
    return std::nullopt;
  }
  // "pid@seconds.micros:" before the event name, when QEMU prints it.
  const llvm::StringRef prefix = line.take_front(line.find("memory_region_ops_"));
  const std::size_t at = prefix.find('@');
  if (at != llvm::StringRef::npos && prefix.endswith(":")) {
    llvm::StringRef whole, micros;
    std::tie(whole, micros) = prefix.slice(at + 1, prefix.size() - 1).split('.');
    unsigned long long s = 0, us = 0;
    if (!whole.getAsInteger(10, s) && micros.size() == 6 && !micros.getAsInteger(10, us)) {
      access.Seconds = static_cast<double>(s) + static_cast<double>(us) / 1e6;
    }
  }
  Fields f(line, start, number);
  auto cpu = f.Number("cpu");  // -1 for accesses no CPU made (device DMA, MSI)
  if (!cpu) return cpu.takeError();
  auto mr = f.Number("mr");
  if (!mr) return mr.takeError();
  auto addr = f.Number("addr");
  if (!addr) return addr.takeError();
  auto value = f.Number("value");
  if (!value) return value.takeError();
  auto size = f.Number("size");
  if (!size) return size.takeError();
  if (*size != 1 && *size != 2 && *size != 4 && *size != 8) {
    return LineError(number, 0, fmt::format("access size {} is not 1, 2, 4 or 8", *size));
  }
  auto name = f.QuotedName();
  if (!name) return name.takeError();
  access.Address = static_cast<std::uint64_t>(*addr);
  access.Size = static_cast<unsigned>(*size);
  // One byte gives (1 << 8) - 1 = 0xFF. Eight bytes need their own case, since shifting a 64-bit
  // value by 64 is undefined.
  const std::uint64_t mask = access.Size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * access.Size)) - 1;
  access.Value = static_cast<std::uint64_t>(*value) & mask;
  access.Region = std::move(*name);
  return access;
}

// A line that lies whole within the block is parsed in place; only a line split between calls is
// copied into partial_. After an error the rest of the block is dropped, so feeding on would lose
// lines.
llvm::Error PortLogParser::Feed(llvm::StringRef bytes) {
  constexpr std::size_t kHead = 64;
  // Small pieces add up: after a first piece of 10 bytes, the next call adds at most 54.
  if (head_.size() < kHead) head_ += bytes.take_front(kHead - head_.size()).str();
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    if (newline == llvm::StringRef::npos) {
      partial_.append(bytes.data(), bytes.size());
      return llvm::Error::success();
    }
    llvm::Error e = llvm::Error::success();
    if (partial_.empty()) {
      e = Line(bytes.take_front(newline));
    } else {
      partial_.append(bytes.data(), newline);
      e = Line(partial_);
      partial_.clear();
    }
    if (e) return e;
    bytes = bytes.drop_front(newline + 1);
  }
  return llvm::Error::success();
}

llvm::Error PortLogParser::Finish() {
  if (partial_.empty()) return llvm::Error::success();
  const std::string last = std::move(partial_);
  partial_.clear();
  const std::uint64_t number = next_line_;
  // This is a trial parse, to tell a cut line from a good one. A good line is parsed again by
  // Line, which does the counting and calls the sink, so an error from the sink is still returned.
  auto access = ParseLine(last, number);
  if (!access) {
    std::string why = llvm::toString(access.takeError());
    const std::string prefix = fmt::format("QEMU trace line {}, ", number);
    // CutLine carries the line number itself, so the text is trimmed to begin at "column".
    if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
    ++next_line_;
    cut_ = CutLine{number, std::move(why)};
    return llvm::Error::success();
  }
  return Line(last);
}

// The line number advances even when parsing fails. Accesses above the port range are counted but
// get no Index, which keeps the indexes of port accesses consecutive.
llvm::Error PortLogParser::Line(llvm::StringRef line) {
  auto access = ParseLine(line, next_line_++);
  if (!access) return access.takeError();
  if (*access) ++accesses_;
  if (!*access || !(*access)->IsPort()) return llvm::Error::success();
  (*access)->Index = next_index_++;
  return sink_(std::move(**access));
}

llvm::Error ReadPortLog(std::istream &in, const std::string &name, PortLogParser &parser) {
  // A line that does not parse is named with its log; a failed check keeps its kind.
  auto named = [&](llvm::Error e) {
    return llvm::handleErrors(std::move(e), [&](const llvm::StringError &s) { return BadInput(name + ": " + s.getMessage()); });
  };
  std::vector<char> block(1 << 16);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually comes up short and sets the stream's fail state, but its gcount bytes
    // are fed before the loop tests the stream again.
    if (llvm::Error e = parser.Feed(llvm::StringRef(block.data(), static_cast<std::size_t>(in.gcount())))) {
      return named(std::move(e));
    }
  }
  // Only bad() means a read error, since reaching the end of the log also ends the loop with the
  // stream failed.
  if (in.bad()) {
    return BadInput(fmt::format("{}: cannot read: {}", name, files::Why({errno, std::generic_category()})));
  }
  return named(parser.Finish());
}

}  // namespace s3wake::bus
