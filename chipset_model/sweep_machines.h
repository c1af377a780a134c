// The machines an exhaustive comparison dispatches on: every sleep-type byte
// x every board status, and each block's base at the corners of I/O space.
// The test sweep and the simulator's image diff walk the same set.
#ifndef CHIPSET_MODEL_SWEEP_MACHINES_H_
#define CHIPSET_MODEL_SWEEP_MACHINES_H_

#include <vector>

#include "chipset_model/chipset_model.h"

namespace s3wake {

// 65 536 machines: `bases` with each sleep byte and each board status.
std::vector<MachineConfig> DecisionMachines(const MachineConfig &bases);

// 216 machines: one block at a time based at 0x0000, 0x00FF, 0xFF00, 0xFFFB,
// 0xFFFC or 0xFFFF (the others as in `bases`), across the decisive sleep
// bytes (0x00, 0x0C, 0x2C) and board answers (0x00, 0xEF, 0x10, 0xFF).
std::vector<MachineConfig> CornerBaseMachines(const MachineConfig &bases);

}  // namespace s3wake

#endif  // CHIPSET_MODEL_SWEEP_MACHINES_H_
