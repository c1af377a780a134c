// The pieces every report shares, walked the same way wherever they stand:
// an image, the registers a person watches, a dispatch, a machine with its
// wakes. One key means one thing in every verb; the schemas in schemas/
// state the vocabulary, and each report's "schema" names its own.
#ifndef REPORT_PRINTER_VOCABULARY_H_
#define REPORT_PRINTER_VOCABULARY_H_

#include <string>

#include "report_printer/writer.h"
#include "prover/prover.h"
#include "simulator/dispatch.h"
#include "simulator/image_summary.h"
#include "simulator/machine.h"
#include "sweep/agreement.h"

namespace s3wake::report {

// Each report's schema, as its file's "$id" states it. The number is the
// version of the report's shape.
namespace schema {
inline constexpr const char *kInfo = "urn:s3wake:info:5";
inline constexpr const char *kDispatch = "urn:s3wake:dispatch:5";
inline constexpr const char *kScenario = "urn:s3wake:scenario:5";
inline constexpr const char *kDiff = "urn:s3wake:diff:5";
inline constexpr const char *kCheck = "urn:s3wake:check:5";
inline constexpr const char *kRecord = "urn:s3wake:record:5";
inline constexpr const char *kCheckAgainst = "urn:s3wake:check-against:5";
inline constexpr const char *kFv = "urn:s3wake:fv:5";
inline constexpr const char *kFfs = "urn:s3wake:ffs:5";
inline constexpr const char *kPlace = "urn:s3wake:place:5";
inline constexpr const char *kInsert = "urn:s3wake:insert:5";
inline constexpr const char *kQemuTrace = "urn:s3wake:qemu-trace:5";
inline constexpr const char *kProve = "urn:s3wake:prove:2";
}  // namespace schema

// What the PE reader took but found out of the ordinary: {note,
// size_of_image, section_alignment}, in NoteText's words.
Value NoteValue(const pe::Note &note);

// "image": the image a report is about, its figures and what names its entry.
void ImageLines(Writer &w, const simulator::ImageSummary &image);
// The same fields in the current object (an item of a list of images).
void ImageBody(Writer &w, const simulator::ImageSummary &image);
// {pm1_sts, pm1_en, pm1_cnt, gpe0_sts, gpe0_en, in_s3}; the words
// "PM1_STS 0x0000  PM1_EN 0x0100  ...  (in S3)".
Value RegistersValue(const simulator::Registers &registers);
// A dispatch's registers once it returned: when it started an S3 entry,
// said as what the module left entering S3 (the model keeps no PM timer and
// no event after it; a machine's own reading in S3 may show more bits).
Value AfterRegistersValue(const simulator::Registers &registers);

// How a dispatch came out: {end, status, status_name, afterwards}; the
// words "returned 0x00000000 (EFI_SUCCESS); re-entered S3".
Fields OutcomeFields(const DispatchResult &result, bool re_entered_s3);
std::string OutcomeText(const DispatchResult &result);
// The breaches: the first with the place the dispatch stopped.
Value BreachesValue(const DispatchResult &result);

// One dispatch, whole: the machine, the registers before and after, every
// access with the register it reached, the outcome, why the rule decided
// as it did, the contract, instructions and stack. `number` is its place
// in its run.
// `numbered`: its own "Dispatch N" line; false when a heading names it.
void DispatchLines(Writer &w, const simulator::DispatchReport &dispatch, bool numbered = true);
// The same in four lines, for a timeline: its figures, outcome, reason and
// the registers after; the accesses stay in the JSON, as the table's
// summary only counts them.
void DispatchSummaryLines(Writer &w, const simulator::DispatchReport &dispatch);

// `diff`'s proof that two images behave the same on every machine, under
// the key "proof"; `first_image` is the path a replay names.
void ProofLines(Writer &w, const std::string &first_image, const prover::EquivalenceReport &proof);

}  // namespace s3wake::report

#endif  // REPORT_PRINTER_VOCABULARY_H_
