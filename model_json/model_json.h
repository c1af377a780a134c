// The model's things in JSON and back, with every key spelt here once: a
// machine (a machine file's object, so that any report's machine runs
// again with --machine), an access {op, width, port, value}, a breach
// {breach, ...} with only the keys its kind uses, the breach that stopped
// a dispatch with where it happened, a recorded dispatch, and where two
// dispatches part. The printers put these objects into their reports (and
// word them themselves, report_printer/model_words.h); the recording reader
// and the machine file reader read them back. Numbers are hex strings at
// their width, counts JSON numbers.
#ifndef MODEL_JSON_MODEL_JSON_H_
#define MODEL_JSON_MODEL_JSON_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>
#include <nlohmann/json.hpp>

#include "chipset_model/breach.h"
#include "chipset_model/chipset_model.h"
#include "chipset_model/io_access.h"
#include "chipset_model/module_backend.h"
#include "sweep/agreement.h"

namespace s3wake::model_json {

using Json = nlohmann::ordered_json;

// `object` is a JSON object with exactly `keys`: "WHAT: unknown key ..."
// or "WHAT: missing ..." when it is not. Every reader of the vocabulary's
// objects holds them to their keys this way.
llvm::Error CheckKeys(const nlohmann::json &object, std::initializer_list<const char *> keys, const char *what);

// A machine's keys in the order a machine file and every report give them.
std::vector<std::string> MachineKeys();

Json EncodeMachine(const MachineConfig &machine);
// "0x00", or "none" when no board device answers.
Json EncodeBoard(const std::optional<std::uint8_t> &board);
// One machine key of a machine file's object into `machine`: false when
// `key` is none of MachineKeys(), an error naming the key when its value is
// not the key's hex string (a JSON number is refused with the hex it
// meant: 800 in JSON is decimal).
llvm::Expected<bool> DecodeMachineKey(const std::string &key, const nlohmann::json &value, MachineConfig &machine);
// A machine file's number: a hex string up to `max`. A JSON number is
// refused with the hex it would have meant, as 800 in JSON is decimal.
llvm::Expected<std::uint64_t> MachineHex(const nlohmann::json &value, const std::string &key, std::uint64_t max);

Json EncodeAccess(const IoAccess &access);
llvm::Expected<IoAccess> DecodeAccess(const nlohmann::json &access);

Json EncodeBreach(const Breach &breach);
llvm::Expected<Breach> DecodeBreach(const nlohmann::json &breach);

// The breach that stopped or first marred a dispatch, with {eip,
// instruction} when the dispatch knows where; null when it broke nothing.
struct FirstBreach {
  Breach What;
  std::optional<FaultSite> Site;
};
Json EncodeFirstBreach(const DispatchResult &result);
llvm::Expected<FirstBreach> DecodeFirstBreach(const nlohmann::json &first_breach);

// How a dispatch came out: {end, status, afterwards}, status and
// afterwards null when it did not return; afterwards "re_entered_s3" or
// "boot_continues".
Json EncodeOutcome(const DispatchResult &result, bool re_entered_s3);

// A recorded dispatch: {machine, <its outcome>, accesses, breaches}.
// Its machine is read by the machine file reader, which knows a machine's
// wakes too: DecodeDispatch hands it to `read_machine` once the line's
// keys are known to be a dispatch's, before the rest is read.
Json EncodeDispatch(const MachineConfig &machine, const sweep::Dispatched &dispatch);
llvm::Expected<sweep::Dispatched> DecodeDispatch(const nlohmann::json &line,
                                                 const std::function<llvm::Error(const nlohmann::json &)> &read_machine);

// {field, access, values: [a's, b's]}: access the 1-based number of the
// access where they part, null for another field.
Json EncodeParting(const sweep::Parting &parting);
llvm::Expected<sweep::Parting> DecodeParting(const nlohmann::json &parting);

}  // namespace s3wake::model_json

#endif  // MODEL_JSON_MODEL_JSON_H_
