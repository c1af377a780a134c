// The model's things as typed values for reports, each in the one shape
// every verb uses: a machine is a machine file's object (so any report's
// machine runs again with --machine), an access is {op, width, port,
// value}, a breach is {breach, ...}. Bare data: the printers give each its
// words (report_printer/model_words.h).
#ifndef CHIPSET_MODEL_VALUES_H_
#define CHIPSET_MODEL_VALUES_H_

#include <cstdint>
#include <optional>

#include "chipset_model/breach.h"
#include "chipset_model/chipset_model.h"
#include "chipset_model/io_access.h"
#include "chipset_model/module_backend.h"
#include "support/value.h"

namespace s3wake {

// Fixed widths by kind: a byte, a port or 16-bit register, an address or a
// 32-bit register.
inline Value ByteValue(std::uint64_t v) { return Value::Hex(v, 2); }
inline Value PortValue(std::uint64_t v) { return Value::Hex(v, 4); }
inline Value AddressValue(std::uint64_t v) { return Value::Hex(v, 8); }
// A register or access value at its width in bits.
Value RegisterValue(std::uint64_t v, unsigned width_bits);

// "0x00", or "none" when no board device answers.
Value BoardValue(const std::optional<std::uint8_t> &board);
// {pm1_evt_base, pm1_cnt_base, gpe0_base, sleep_type_byte, board, pm1_en,
// gpe0_en}, and entry_esp when the machine names one.
Value MachineValue(const MachineConfig &machine);
// {op, width, port, value}.
Value AccessValue(const IoAccess &access);
// {breach, member, region, address, expected_value, value, bytes, detail}
// with only the keys the kind uses.
Value BreachValue(const Breach &breach);
// The breach that stopped or first marred a dispatch, with where it
// happened when that is known ({..., eip, instruction}); null when it broke
// nothing.
Value FirstBreachValue(const DispatchResult &result);

}  // namespace s3wake

#endif  // CHIPSET_MODEL_VALUES_H_
