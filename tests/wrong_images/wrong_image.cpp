// The module's own code in images that are wrong the way a hand-made link
// goes wrong: each looks fine to `info` and behaves at its base, and each
// breaks one rule of the image contract. Linked beside the module's objects;
// one WRONG_* define selects what is added.
#include "platform/pi_pei_services.h"
#include "wake_filter/s3_wake_filter.h"

#if defined(WRONG_DATA_SECTION)
// A writable counter the link is told to keep: a data section that a flash
// part cannot write.
extern "C" UINT32 S3WakeDispatchCount = 1;
#elif defined(WRONG_ABSOLUTE_TABLE)
// The entry reached through a table of entry points: the table holds the
// module's absolute address at the linked base, so the image runs only there.
typedef EFI_STATUS(EFIAPI *WAKE_ENTRY)(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **);
extern "C" WAKE_ENTRY const volatile WrongEntryTable[] = {S3WakeFilterEntry};

extern "C" EFI_STATUS EFIAPI
WrongEntry(
  IN EFI_PEI_FILE_HANDLE FileHandle,
  IN CONST EFI_PEI_SERVICES **PeiServices
  )
{
  return WrongEntryTable[0](FileHandle, PeiServices);
}
#else
#error "select one WRONG_*"
#endif
