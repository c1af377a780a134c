/*
 * Builds a CPU I/O PPI out of static functions that turn a PEIM's calls into accesses on a
 * ChipsetModel. A call brings only the services pointer and This, so each function goes through
 * Owner first, which finds the object behind the table and notes a wrong services pointer. Single
 * port accesses are then answered by the model, while memory accesses and block transfers are only
 * recorded there. The model is held by reference, so it must outlive this object.
 */
#include "host_fake/fake_pei_services.h"


#include <fmt/format.h>

namespace s3wake {


// The PPI's slots have no room for a context argument, so the operation is baked into each
// function as a template argument. Operation and type must match the slot's width: IoRead16 takes
// kIoRead16 with UINT16.
FakePeiServices::FakePeiServices(ChipsetModel &model) : model_(model) {
  cpu_io_.Owner = this;
  EFI_PEI_CPU_IO_PPI &ppi = cpu_io_.Ppi;
  ppi.Mem.Read = &Block<IoOp::kMemRead>;
  ppi.Mem.Write = &Block<IoOp::kMemWrite>;
  ppi.Io.Read = &Block<IoOp::kIoRead>;
  ppi.Io.Write = &Block<IoOp::kIoWrite>;
  ppi.IoRead8 = &Read<IoOp::kIoRead8, UINT8>;
  ppi.IoRead16 = &Read<IoOp::kIoRead16, UINT16>;
  ppi.IoRead32 = &Read<IoOp::kIoRead32, UINT32>;
  ppi.IoRead64 = &Read<IoOp::kIoRead64, UINT64>;
  ppi.IoWrite8 = &Write<IoOp::kIoWrite8, UINT8>;
  ppi.IoWrite16 = &Write<IoOp::kIoWrite16, UINT16>;
  ppi.IoWrite32 = &Write<IoOp::kIoWrite32, UINT32>;
  ppi.IoWrite64 = &Write<IoOp::kIoWrite64, UINT64>;
  ppi.MemRead8 = &Read<IoOp::kMemRead8, UINT8>;
  ppi.MemRead16 = &Read<IoOp::kMemRead16, UINT16>;
  ppi.MemRead32 = &Read<IoOp::kMemRead32, UINT32>;
  ppi.MemRead64 = &Read<IoOp::kMemRead64, UINT64>;
  ppi.MemWrite8 = &Write<IoOp::kMemWrite8, UINT8>;
  ppi.MemWrite16 = &Write<IoOp::kMemWrite16, UINT16>;
  ppi.MemWrite32 = &Write<IoOp::kMemWrite32, UINT32>;
  ppi.MemWrite64 = &Write<IoOp::kMemWrite64, UINT64>;
  services_.CpuIo = &cpu_io_.Ppi;
}

FakePeiServices &FakePeiServices::Owner(CONST EFI_PEI_SERVICES **services,
                                        CONST EFI_PEI_CPU_IO_PPI *This, const char *member) {
  // This is the first member of CpuIoWithOwner, so the cast is exact.
  auto *self = reinterpret_cast<const CpuIoWithOwner *>(This)->Owner;
  // The address of this object's own pointer is compared, not the table it leads to, so a copy of
  // that pointer counts as a breach too. The call still goes on, and the access reaches the model
  // either way.
  if (services != self->PeiServices()) {
    Breach wrong;
    wrong.Kind = BreachKind::kCpuIoWrongPeiServices;
    wrong.Member = member;
    wrong.Address = reinterpret_cast<std::uintptr_t>(services);
    wrong.Expected = reinterpret_cast<std::uintptr_t>(self->PeiServices());
    self->breaches_.push_back(std::move(wrong));
  }
  return *self;
}

template <IoOp kOp, typename T>
T EFIAPI FakePeiServices::Read(CONST EFI_PEI_SERVICES **services, CONST EFI_PEI_CPU_IO_PPI *This,
                               UINT64 Address) {
  FakePeiServices &self = Owner(services, This, OpName(kOp));
  if (!IsIoPortAccess(kOp)) {
    self.model_.RecordOtherCall(kOp, Address, 0);
    return 0;
  }
  // The cast keeps only the low bits of the slot's width: 0x1234 through an 8-bit read would come
  // back as 0x34.
  return static_cast<T>(self.model_.Read(kOp, Address));
}

template <IoOp kOp, typename T>
VOID EFIAPI FakePeiServices::Write(CONST EFI_PEI_SERVICES **services,
                                   CONST EFI_PEI_CPU_IO_PPI *This, UINT64 Address, T Data) {
  FakePeiServices &self = Owner(services, This, OpName(kOp));
  if (!IsIoPortAccess(kOp)) {
    self.model_.RecordOtherCall(kOp, Address, Data);
    return;
  }
  self.model_.Write(kOp, Address, Data);
}

template <IoOp kOp>
EFI_STATUS EFIAPI FakePeiServices::Block(CONST EFI_PEI_SERVICES **services,
                                         CONST EFI_PEI_CPU_IO_PPI *This,
                                         EFI_PEI_CPU_IO_PPI_WIDTH /*Width*/, UINT64 Address,
                                         UINTN Count, VOID * /*Buffer*/) {
  // Count is recorded where a single write puts its data. The buffer is neither read nor filled,
  // even though the call reports success.
  Owner(services, This, OpName(kOp)).model_.RecordOtherCall(kOp, Address, Count);
  return EFI_SUCCESS;
}

}  // namespace s3wake
