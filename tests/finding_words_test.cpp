// Every kind of finding has a JSON token, words and a JSON object, and the
// kinds whose facts are easiest to mis-word (a hex field beside a decimal
// one, an optional side, a list) say what the report has always said.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image_check/findings.h"
#include "image_check/image_check.h"
#include "report_printer/check_words.h"
#include "support/value_json.h"

namespace s3wake {
namespace {

using image_check::Finding;
using image_check::FindingFacts;
using image_check::FindingId;
namespace finding = image_check::finding;

// The finding of each kind the payload list holds, in its default state.
template <std::size_t... I>
std::vector<Finding> OneOfEachKind(std::index_sequence<I...>) {
  return {Finding(std::variant_alternative_t<I, FindingFacts>{})...};
}
std::vector<Finding> OneOfEachKind() {
  return OneOfEachKind(std::make_index_sequence<std::variant_size_v<FindingFacts>>{});
}

TEST(FindingWords, EveryKindHasItsOwnTokenAndAJsonObjectNamingIt) {
  std::set<std::string> tokens;
  for (const Finding &f : OneOfEachKind()) {
    const std::string token = image_check::FindingToken(f.Id);
    SCOPED_TRACE(token);
    EXPECT_NE(token, "?");
    EXPECT_TRUE(tokens.insert(token).second) << "two kinds share the token";
    // A kind without words does not compile; here each kind's words run
    // under the sanitizers, on a payload with nothing in it.
    (void)report::FindingText(f);
    const nlohmann::ordered_json json = ToJson(report::FindingValue(f));
    ASSERT_TRUE(json.is_object());
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.begin().key(), "finding");
    EXPECT_EQ(json.begin().value(), token);
  }
}

// Every number of the enum's type is tried, so a kind added anywhere in the
// enum, first, last or between, is found without naming it here.
TEST(FindingWords, EveryEnumeratorHasAPayload) {
  std::set<FindingId> with_token, with_payload;
  for (unsigned n = 0; n <= 0xFF; ++n) {
    const auto id = static_cast<FindingId>(n);
    if (std::string(image_check::FindingToken(id)) != "?") with_token.insert(id);
  }
  for (const Finding &f : OneOfEachKind()) with_payload.insert(f.Id);
  EXPECT_EQ(with_token, with_payload);
  EXPECT_EQ(with_payload.size(), std::variant_size_v<FindingFacts>) << "two payloads name one kind";
}

struct Worded {
  const char *name;
  Finding finding;
  const char *words;
  const char *json;
};

MachineConfig Machine() {
  MachineConfig m;
  m.Pm1EvtBase = 0x0400;
  m.Pm1CntBase = 0x0404;
  m.Gpe0Base = 0x0420;
  m.SleepTypeByte = 0x0C;
  m.BoardStatus = 0x5A;
  m.Pm1En = 0x0300;  // the JSON carries what the short words leave out
  m.EntryEsp = 0x00A0FF00;
  return m;
}

finding::SectionSeen Text() {
  return {".text", {finding::SectionFlag::kCode, finding::SectionFlag::kRead, finding::SectionFlag::kExecute}, 247,
          0x200};
}

const Worded kWorded[] = {
    {"HexAlignmentBesideAnAddress", finding::BaseOffSectionAlignment{0xFFFC0100, 0x1000},
     "ImageBase 0xFFFC0100 is not a multiple of its section alignment 0x1000",
     R"({"finding":"base_off_section_alignment","image_base":"0xFFFC0100","section_alignment":4096})"},
    {"DecimalAlignments", finding::AlignmentsDiffer{4096, 512},
     "SectionAlignment 4096 differs from FileAlignment 512: the loader would have to move sections",
     R"({"finding":"alignments_differ","section_alignment":4096,"file_alignment":512})"},
    {"MalformedOffsetUnpadded", finding::Malformed{"e_lfanew", 0x3C, "points past the end of the file"},
     "e_lfanew at 0x3C: points past the end of the file",
     R"({"finding":"malformed","structure":"e_lfanew","offset":"0x0000003C","reason":"points past the end of the file"})"},
    {"OneSection", finding::Sections{{Text()}},
     "one section: .text (code, read, execute, 247 bytes at RVA 0x00000200)",
     R"({"finding":"sections","pe_sections":[{"section":".text","flags":["code","read","execute"],"bytes":247,"rva":"0x00000200"}]})"},
    {"SectionFlagsAsWords",
     finding::SectionNotCode{".data", {finding::SectionFlag::kInitializedData, finding::SectionFlag::kWrite}},
     "section .data is not read/execute code (initialized data, write)",
     R"({"finding":"section_not_code","section":".data","flags":["initialized_data","write"]})"},
    {"NamedByTheSymbolTable", finding::EntryNamed{{"_S3WakeFilterEntry", std::nullopt}},
     "named _S3WakeFilterEntry by the file's symbol table",
     R"({"finding":"entry_named","symbol":"_S3WakeFilterEntry","named_by":"symbol_table","path":null})"},
    {"MisnamedByAMap", finding::EntryMisnamed{{"_Other", "module.map"}, "S3WakeFilterEntry"},
     "the map module.map names the entry _Other, not S3WakeFilterEntry",
     R"({"finding":"entry_misnamed","symbol":"_Other","named_by":"map","path":"module.map","expected_symbol":"S3WakeFilterEntry"})"},
    {"HeadersNameTheFailingProperty", finding::HeadersDoNotHold{image_check::PropertyId::kSections},
     "not run: the headers do not hold (see sections)",
     R"({"finding":"headers_do_not_hold","property":"sections"})"},
    {"NoMemberCalled", finding::ContractKept{6080, {}},
     "in 6080 dispatches: CPU I/O members called none (of IoRead8, IoWrite8, IoWrite16, IoWrite32 allowed); "
     "nothing read from the services table but CpuIo; no PEI service called; ebx, esi, edi, ebp, esp and DF as the "
     "caller left them; EFI_SUCCESS; no write outside its own stack or below esp",
     R"({"finding":"contract_kept","dispatch_count":6080,"members":[]})"},
    {"StackOverTheBoundOnAMachine", finding::StackOverBound{{64, 60, Machine()}},
     "deepest stack 64 bytes, over the bound of 60 (bases 0x0400/0x0404/0x0420, sleep-type byte 0x0C, board 0x5A, "
     "entry esp 0x00A0FF00)",
     R"({"finding":"stack_over_bound","stack_bytes":64,"bound_bytes":60,"machine":{"pm1_evt_base":"0x0400","pm1_cnt_base":"0x0404","gpe0_base":"0x0420","sleep_type_byte":"0x0C","board":"0x5A","pm1_en":"0x0300","gpe0_en":"0x00000000","entry_esp":"0x00A0FF00"}})"},
    {"DisprovedWithoutACounterexample", finding::ProofDisproved{"calling_convention", std::nullopt},
     "disproved: calling convention", R"({"finding":"proof_disproved","obligation":"calling_convention"})"},
    {"UndecidedAtAnInstruction", finding::ProofUndecided{"not_modelled", finding::StoppedAt{0x21C, "rdtsc"}},
     "not proved (not modelled at RVA 0x0000021C: rdtsc): the sample is all there is",
     R"({"finding":"proof_undecided","why":"not_modelled","rva":"0x0000021C","instruction":"rdtsc"})"},
    {"ExhaustiveCountsTheOtherStacks", finding::BehaviourHolds{66256, 8, true},
     "all 66256 dispatches (every sleep-type byte x board status, each block at the corner bases, and the decisive "
     "machines at each of 7 other entry stacks) made the expected accesses",
     R"({"finding":"behaviour_holds","dispatch_count":66256,"entry_stack_count":8,"machine_set":"exhaustive"})"},
};

class FindingWordsOf : public ::testing::TestWithParam<Worded> {};

TEST_P(FindingWordsOf, SaysWhatTheReportSays) {
  const Worded &c = GetParam();
  EXPECT_EQ(report::FindingText(c.finding), c.words);
  EXPECT_EQ(ToJson(report::FindingValue(c.finding)).dump(), c.json);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FindingWordsOf, ::testing::ValuesIn(kWorded),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FindingWords, DiffComparesTheFileFactsAndNeverARun) {
  const Finding text = finding::Sections{{Text()}};
  finding::SectionSeen writable = Text();
  writable.Flags.push_back(finding::SectionFlag::kWrite);
  EXPECT_TRUE(image_check::SameFileFacts(text, finding::Sections{{Text()}}));
  EXPECT_FALSE(image_check::SameFileFacts(text, finding::Sections{{writable}}));
  EXPECT_FALSE(image_check::SameFileFacts(finding::SectionWritable{{".text"}}, finding::SectionHoldsData{{".text"}}));
  const Finding stack = finding::StackWithinBound{{56, 60, Machine()}};
  EXPECT_FALSE(image_check::SameFileFacts(stack, stack));
}

}  // namespace
}  // namespace s3wake
