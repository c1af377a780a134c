// The firmware reports: `fv`, `ffs`, `place` and `insert`.
#ifndef REPORT_PRINTER_FIRMWARE_PRINTER_H_
#define REPORT_PRINTER_FIRMWARE_PRINTER_H_

#include <ostream>
#include <string>

#include "firmware_volume/volume_tree.h"
#include "packaging/firmware_packaging.h"
#include "placement/image_placement.h"
#include "report_printer/printer.h"

namespace s3wake::report {

// The type of the report alone picks the overload, and each definition passes a schema of its own
// to Render; a further firmware report therefore needs its own type, an overload here and a
// schema.
void Print(std::ostream &os, const fv::VolumeTree &tree, Style style);
void Print(std::ostream &os, const packaging::FfsReport &file, Style style);
void Print(std::ostream &os, const placement::PlacementReport &placed, Style style);
void Print(std::ostream &os, const packaging::InsertReport &inserted, Style style);

// The line of a placement the proof refuses, for `place` and `insert`:
// "NAME: not placed at 0x008472A0: it does not run there as at 0xFFFC0000 (MACHINE): ...".
std::string PlacementRefusalText(const placement::PlacementRefusal &refusal);

}  // namespace s3wake::report

#endif  // REPORT_PRINTER_FIRMWARE_PRINTER_H_
