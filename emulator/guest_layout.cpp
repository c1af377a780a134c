/*
 * Decides where the image, the harness, the stack and the FileHandle go in the guest's 32-bit
 * address space, and tells afterwards what an address belongs to. LayOutGuest rounds the image out
 * to pages, picks a harness base and a FileHandle clear of it, and derives the other addresses
 * from fixed offsets. PlaceStack then moves the stack if the caller named an esp. RegionOf reads
 * the finished layout, and DescribeAddress puts its answer into words. Ends are exclusive and held
 * in 64 bits, because one may be exactly 4 GiB.
 */
#include "emulator/guest_layout.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "chipset_model/region_words.h"
#include "emulator/pei_contract.h"
#include "support/error.h"

namespace s3wake {
namespace {

// Offsets within the harness block.
constexpr std::uint32_t kTablesOffset = 0x000000;
constexpr std::uint32_t kServicesTableOffset = 0x100;
constexpr std::uint32_t kCpuIoPpiOffset = 0x200;
constexpr std::uint32_t kStubsOffset = 0x100000;
constexpr std::uint32_t kServiceStubsOffset = kStubSize * kPpiMembers.size();  // after the PPI's stubs
constexpr std::uint32_t kStackOffset = 0x200000;
// The entry esp is 4-byte aligned but not 8-byte aligned, as the calling
// convention allows.
constexpr std::uint32_t kEntryEspOffset = kStackOffset + kStackSize - kCallerFrameBytes;
// The harness bases are multiples of 8, so the remainder carries over to the real esp: base
// 0x00100000 gives 0x0030FFF4.
static_assert(kEntryEspOffset % 8 == 4, "only 4-byte aligned");
constexpr std::uint32_t kReturnOffset = 0x300000;
constexpr std::uint32_t kHarnessSpan = kReturnOffset + kPage;
static_assert(kServiceStubsOffset + kStubSize * kServiceMembers.size() <= kPage, "one page of stubs");

// Where the harness may go, in order of preference: the first that the
// image does not cover. An image is at most 16 MiB, so it can cover at most
// one of these.
constexpr std::array<std::uint32_t, 3> kHarnessBases = {0x00100000, 0x40000000, 0x80000000};
// Tried in order; the first page that neither the image nor the harness covers is used.
constexpr std::array<std::uint32_t, 3> kFileHandles = {0xBADF0000, 0x0BAD0000, 0x5BAD0000};

// The stack for an entry esp the caller chose: the frame's pages must be
// free; below them, up to kStackSize, as far as the next thing mapped.
llvm::Error PlaceStack(const PeImage &image, std::uint32_t esp, GuestLayout *g) {
  if (esp % 4 != 0) {
    return BadInput(fmt::format("{}: entry esp 0x{:08X} is not 4-byte aligned", image.Path(), esp));
  }
  const std::uint64_t frame_end = std::uint64_t{esp} + kCallerFrameBytes;
  // A frame ending exactly at 4 GiB is accepted: esp 0xFFFFFFF4 passes, 0xFFFFFFF8 does not.
  if (frame_end > (std::uint64_t{1} << 32)) {
    return BadInput(fmt::format("{}: at entry esp 0x{:08X} the caller's frame runs past 4 GiB", image.Path(), esp));
  }
  // The frame may straddle two pages, so the range to keep free runs from the page of esp to the
  // end of the page holding the frame's last byte. For esp 0x00500FF8 the frame ends at
  // 0x00501004, so top is 0x00502000 and frame_page 0x00500000.
  const std::uint64_t top = (frame_end + kPage - 1) & ~std::uint64_t{kPage - 1};
  const std::uint64_t frame_page = esp & ~std::uint32_t{kPage - 1};
  // The full stack size below top, cut off at address 0 where a low esp would make the subtraction
  // wrap.
  std::uint64_t base = top > kStackSize ? top - kStackSize : 0;
  for (const MappedPiece &p : StackNeighbours(*g)) {
    if (p.First < top && p.End > frame_page) {
      return BadInput(fmt::format("{}: entry esp 0x{:08X} puts the caller's frame on {} (0x{:08X}-0x{:08X})",
                                  image.Path(), esp, p.Name, p.First, p.End - 1));
    }
    // A piece that passed the test above lies wholly below the frame's pages or wholly above them.
    // Only those below limit the stack, and the highest of them wins: with top 0x00502000, base
    // starts at 0x004F2000, and a piece ending at 0x004F8000 raises it there, leaving 0xA000
    // bytes.
    if (p.End <= frame_page) base = std::max(base, p.End);
  }
  g->StackBase = static_cast<std::uint32_t>(base);
  g->StackSize = static_cast<std::uint32_t>(top - base);
  g->EntryEsp = esp;
  return llvm::Error::success();
}

}  // namespace

std::array<MappedPiece, 5> StackNeighbours(const GuestLayout &g) {
  return {{
      {"the image", g.MapFirst, std::uint64_t{g.MapLast} + 1},
      {"the PEI tables", g.TablesPage, std::uint64_t{g.TablesPage} + kPage},
      {"the service and PPI stubs", g.StubsPage, std::uint64_t{g.StubsPage} + kPage},
      {"the page the image returns to", g.ReturnPage, std::uint64_t{g.ReturnPage} + kPage},
      {"the FileHandle", g.FileHandle, std::uint64_t{g.FileHandle} + kPage},
  }};
}

// Plain arithmetic from EntryEsp: 0x0030FFF4 gives 0x0030FFF0 down to 0x0030FFD8. On a short stack
// placed by hand some values can fall below StackBase, which GuestLayout::OnStack tells.
std::array<std::uint32_t, kOtherEntryStacks> OtherEntryStacks(const GuestLayout &layout) {
  std::array<std::uint32_t, kOtherEntryStacks> stacks{};
  for (std::size_t i = 0; i < stacks.size(); ++i) stacks[i] = layout.EntryEsp - 4 * static_cast<std::uint32_t>(i + 1);
  return stacks;
}

llvm::Expected<GuestLayout> LayOutGuest(const PeImage &image, std::uint32_t load,
                                        std::optional<std::uint32_t> entry_esp) {
  // The pages the image occupies: it need not start on a page boundary.
  const std::uint64_t first = load & ~std::uint64_t{kPage - 1};
  // Load address 0xFFFC0280 with 0x1000 bytes occupies 0xFFFC0000 up to 0xFFFC2000, two pages. The
  // sum is made in 64 bits so that an image running past 4 GiB is caught below instead of wrapping
  // to a low address.
  const std::uint64_t end = (std::uint64_t{load} + image.SizeOfImage() + kPage - 1) & ~std::uint64_t{kPage - 1};
  if (end > (std::uint64_t{1} << 32)) {
    return BadInput(fmt::format("{}: at load address 0x{:08X} the image (0x{:X} bytes) runs past 4 GiB", image.Path(),
                            load, image.SizeOfImage()));
  }
  auto covers = [&](std::uint64_t start, std::uint64_t size) { return start < end && start + size > first; };
  // The whole harness span must be clear, gaps included. An image at 0x00400000 rules out the
  // first base, whose span ends at 0x00401000, and the harness goes to 0x40000000.
  const auto harness = std::find_if(kHarnessBases.begin(), kHarnessBases.end(),
                                    [&](std::uint32_t base) { return !covers(base, kHarnessSpan); });
  if (harness == kHarnessBases.end()) {
    return BadInput(fmt::format("{}: no room for the harness beside the image at 0x{:08X}", image.Path(), load));
  }
  const auto handle = std::find_if(kFileHandles.begin(), kFileHandles.end(), [&](std::uint32_t h) {
    return !covers(h, kPage) && !(h >= *harness && h < std::uint64_t{*harness} + kHarnessSpan);
  });
  GuestLayout g;
  g.LoadAddress = load;
  g.MapFirst = static_cast<std::uint32_t>(first);
  g.MapLast = static_cast<std::uint32_t>(end - 1);
  g.SizeOfImage = image.SizeOfImage();
  g.TablesPage = *harness + kTablesOffset;
  g.PeiServicesSlot = g.TablesPage;
  g.ServicesTable = g.TablesPage + kServicesTableOffset;
  g.CpuIoPpi = g.TablesPage + kCpuIoPpiOffset;
  g.StubsPage = *harness + kStubsOffset;
  g.PpiStubs = g.StubsPage;
  g.ServiceStubs = g.StubsPage + kServiceStubsOffset;
  g.StackBase = *harness + kStackOffset;
  g.EntryEsp = *harness + kEntryEspOffset;
  g.ReturnPage = *harness + kReturnOffset;
  g.FileHandle = *handle;  // three candidates, at most two covered
  // PlaceStack checks the new stack against the pages set above, so it has to come after all of
  // them. It replaces the harness's own StackBase, StackSize and EntryEsp.
  if (entry_esp) {
    if (llvm::Error e = PlaceStack(image, *entry_esp, &g)) return std::move(e);
  }
  return g;
}

// The slot, the header and both member tables lie on the tables page, so they are tested before
// the page as a whole; in the other order none of them would be named. The stack, the stubs and
// the return page come out as kOther.
AddressRegion RegionOf(const GuestLayout &g, std::uint64_t address) {
  if (g.InImage(address)) return {GuestRegion::kImage, {}};
  if (address == g.PeiServicesSlot) return {GuestRegion::kPeiServicesPointer, {}};
  if (address >= g.ServicesTable && address < g.ServicesTable + kServicesMembersOffset) {
    return {GuestRegion::kServicesHeader, {}};
  }
  const std::uint32_t members = g.ServicesTable + kServicesMembersOffset;
  if (address >= members && address < members + 4 * kServiceMembers.size()) {
    // Members are 4 bytes each, so an address inside one names that member: members + 6 gives
    // index 1.
    return {GuestRegion::kServicesMember, kServiceMembers[(address - members) / 4]};
  }
  if (address >= g.CpuIoPpi && address < g.CpuIoPpi + 4 * kPpiMembers.size()) {
    return {GuestRegion::kCpuIoMember, OpName(kPpiMembers[(address - g.CpuIoPpi) / 4])};
  }
  if (address >= g.FileHandle && address < g.FileHandle + kPage) return {GuestRegion::kFileHandle, {}};
  if (address >= g.TablesPage && address < g.TablesPage + kPage) return {GuestRegion::kFoundationTables, {}};
  return {GuestRegion::kOther, {}};
}

std::string DescribeAddress(const GuestLayout &g, std::uint64_t address) {
  const AddressRegion where = RegionOf(g, address);
  return RegionText(address, where.Region, where.Member);
}

}  // namespace s3wake
