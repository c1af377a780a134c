/*
 * Cuts a stream of port accesses into windows that may be dispatches, and compares access lists.
 * Accesses gather until a window is full, the callback says how many it used, and the rest is
 * realigned to the next possible start. Finish must follow the last access, or windows cut short
 * by the end of the log are never examined.
 */
#include "bus_trace/dispatch_scanner.h"

#include <algorithm>

namespace s3wake::bus {

llvm::Error DispatchScanner::Add(BusAccess access) {
  // Keeps the window either empty or starting with the module's first access.
  if (window_.empty() && access.AsIoAccess() != kModuleFirstAccess) return llvm::Error::success();
  window_.push_back(std::move(access));
  if (window_.size() < kDispatchWindow) return llvm::Error::success();
  return ExamineFront();
}

llvm::Error DispatchScanner::Finish() {
  // Ends because each examination removes at least one access.
  while (!window_.empty()) {
    if (llvm::Error e = ExamineFront()) return e;
  }
  return llvm::Error::success();
}

llvm::Error DispatchScanner::ExamineFront() {
  auto took = examine_(window_);
  if (!took) return took.takeError();
  // What the dispatch did not take may hold the next one's start.
  auto next = window_.begin() + static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(*took, 1, window_.size()));
  // If 16 of 21 were taken, the search starts at the 17th. With no match the window empties.
  next = std::find_if(next, window_.end(), [](const BusAccess &a) { return a.AsIoAccess() == kModuleFirstAccess; });
  window_.erase(window_.begin(), next);
  return llvm::Error::success();
}

// The callback holds this object's address, so the object must stay in place while it is fed.
KeptPortAccesses::KeptPortAccesses(std::vector<PortRange> ranges)
    : ranges_(std::move(ranges)), scanner_([this](llvm::ArrayRef<BusAccess> window) -> llvm::Expected<std::size_t> {
        windows_.emplace_back(window.begin(), window.end());
        return 1;  // a first access inside this window starts a window of its own
      }) {}

llvm::Error KeptPortAccesses::Add(BusAccess access) {
  if (std::any_of(ranges_.begin(), ranges_.end(), [&](const PortRange &r) { return r.Contains(access); })) {
    // Stored as a copy, since the scanner may keep the same access too.
    in_ranges_.push_back(access);
  }
  return scanner_.Add(std::move(access));
}

IoTrace AsIoTrace(const std::vector<BusAccess> &accesses) {
  IoTrace out;
  out.reserve(accesses.size());
  for (const BusAccess &a : accesses) out.push_back(a.AsIoAccess());
  return out;
}

IoTrace OnTheBus(const IoTrace &calls) {
  IoTrace out;
  for (const IoAccess &call : calls) {
    if (call.Port <= hw::kIoSpaceLast) out.push_back(call);
  }
  return out;
}

std::vector<std::size_t> FindAll(const IoTrace &bus, const IoTrace &pattern) {
  std::vector<std::size_t> out;
  // std::search would match an empty pattern at every position.
  if (pattern.empty()) return out;
  // Stepping by one finds overlapping matches: A A in A A A gives 0 and 1.
  for (auto it = bus.begin();
       (it = std::search(it, bus.end(), pattern.begin(), pattern.end())) != bus.end(); ++it) {
    out.push_back(static_cast<std::size_t>(it - bus.begin()));
  }
  return out;
}

}  // namespace s3wake::bus
