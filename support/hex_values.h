// A report's hex values at the fixed widths of what they are: a byte, an
// I/O port, a 16-bit header field, an address or a 32-bit register, and a
// register or an access value at its width in bits.
#ifndef SUPPORT_HEX_VALUES_H_
#define SUPPORT_HEX_VALUES_H_

#include <algorithm>
#include <cstdint>

#include "support/value.h"

namespace s3wake {

// The digits of each, for the model's own JSON (model_json) as for a
// report's values.
constexpr unsigned kByteDigits = 2;
constexpr unsigned kPortDigits = 4;
constexpr unsigned kAddressDigits = 8;
constexpr unsigned RegisterDigits(unsigned width_bits) { return std::max(2u, width_bits / 4); }

inline Value ByteValue(std::uint64_t v) { return Value::Hex(v, kByteDigits); }
inline Value PortValue(std::uint64_t v) { return Value::Hex(v, kPortDigits); }
// A PE header's 16-bit field: the COFF Machine, Magic, Characteristics, DllCharacteristics.
inline Value HeaderField16Value(std::uint64_t v) { return Value::Hex(v, 4); }
inline Value AddressValue(std::uint64_t v) { return Value::Hex(v, kAddressDigits); }
inline Value RegisterValue(std::uint64_t v, unsigned width_bits) { return Value::Hex(v, RegisterDigits(width_bits)); }

}  // namespace s3wake

#endif  // SUPPORT_HEX_VALUES_H_
