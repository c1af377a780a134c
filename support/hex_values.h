// A report's hex values at the fixed widths of what they are: a byte, an
// I/O port, a 16-bit header field, an address or a 32-bit register, and a
// register or an access value at its width in bits.
#ifndef SUPPORT_HEX_VALUES_H_
#define SUPPORT_HEX_VALUES_H_

#include <algorithm>
#include <cstdint>

#include "support/value.h"

namespace s3wake {

inline Value ByteValue(std::uint64_t v) { return Value::Hex(v, 2); }
inline Value PortValue(std::uint64_t v) { return Value::Hex(v, 4); }
// A PE header's 16-bit field: the COFF Machine, Magic, Characteristics, DllCharacteristics.
inline Value HeaderField16Value(std::uint64_t v) { return Value::Hex(v, 4); }
inline Value AddressValue(std::uint64_t v) { return Value::Hex(v, 8); }
inline Value RegisterValue(std::uint64_t v, unsigned width_bits) { return Value::Hex(v, std::max(2u, width_bits / 4)); }

}  // namespace s3wake

#endif  // SUPPORT_HEX_VALUES_H_
