// The module's own code with one thing added that only a proof is sure to
// catch: each image behaves at every machine a sample is likely to try.
// One PROVER_* define selects what is added.
#include "wake_filter/s3_wake_filter.h"

#if defined(PROVER_ONE_GPE0_BASE)
// Re-suspend against the board on the machines whose GPE0 block sits at
// 0x5A5C: the module's entry, compiled here with its board check wrapped.
namespace {

constexpr UINT16 kTheOneGpe0Base = 0x5A5C;

EFI_STATUS
BoardOrTheOneBase(
  IN CONST EFI_PEI_SERVICES **PeiServices,
  IN UINT16 Gpe0Base
  )
{
  const EFI_STATUS Board = CheckReSuspendAllowed(PeiServices);
  return Gpe0Base == kTheOneGpe0Base ? EFI_SUCCESS : Board;
}

}  // namespace

#define CheckReSuspendAllowed(PeiServices) BoardOrTheOneBase(PeiServices, Gpe0Base)
#include "wake_filter/s3_wake_filter.cpp"
#elif defined(PROVER_NOT_MODELLED)
// The module behind an entry that reads the time stamp counter first: an
// instruction the prover has no semantics for, and harmless in itself.
extern "C" EFI_STATUS EFIAPI
ProverEntry(
  IN EFI_PEI_FILE_HANDLE FileHandle,
  IN CONST EFI_PEI_SERVICES **PeiServices
  )
{
  UINT32 Low, High;
  __asm__ volatile("rdtsc" : "=a"(Low), "=d"(High));
  (void)Low;
  (void)High;
  return S3WakeFilterEntry(FileHandle, PeiServices);
}
#else
#error "select one PROVER_*"
#endif
