// The simulator's reports: an image, a dispatch, a timeline of wakes, a
// diff of two images. Each is walked once; the writer makes the table or
// the JSON of the walk.
#include <fmt/format.h>

#include "model_json/model_json.h"
#include "report_printer/check_words.h"
#include "report_printer/model_words.h"
#include "report_printer/printer.h"
#include "report_printer/vocabulary.h"
#include "support/hex_values.h"
#include "support/text.h"
#include "support/value_json.h"

namespace s3wake::report {
namespace {

using simulator::WakeStep;

// A wake source in its two forms: Token is the fixed word for the JSON, Words the phrase for the
// table. SourceValue joins them into one value.
struct SourceWords {
  WakeSource Source;
  const char *Token, *Words;
};
// The GPE row stays first because SourceValue starts from it. A new WakeSource needs a row here,
// or it is reported with the first row's token.
constexpr SourceWords kSources[] = {
    {WakeSource::kGpe, "gpe", "GPE"},
    {WakeSource::kPowerButton, "power_button", "power button"},
    {WakeSource::kSleepButton, "sleep_button", "sleep button"},
    {WakeSource::kRtc, "rtc_alarm", "RTC alarm"},
    {WakeSource::kPciExpress, "pci_express", "PCI Express wake"},
};

// Both keys are present whatever the source: "gpe" holds the number for a GPE wake and null for
// the others. The table's words follow the same split, the GPE's number in hex or the row's Words.
Value SourceValue(const simulator::Wake &w) {
  const bool gpe = w.Source == WakeSource::kGpe;
  // Starting at a row rather than at null keeps the pointer good to dereference after the loop,
  // match or no match.
  const SourceWords *words = &kSources[0];
  for (const SourceWords &s : kSources) {
    if (s.Source == w.Source) words = &s;
  }
  return Value::Object({{"source", Value::Token(words->Token)}, {"gpe", gpe ? ByteValue(w.Gpe) : Value::Null()}},
                       gpe ? fmt::format("GPE {}", Hex(w.Gpe, 2)) : std::string(words->Words));
}

// Why a wake the enables hold back leaves the machine asleep, by the
// register map's table (the power button never is).
std::string NotEnabledText(const WakeStep &step) {
  // A GPE's number is also its bit in GPE0_EN, so the clear bit is named by it directly. Both
  // branches read step.AtWake, the registers kept with this wake, not the enables of the machine's
  // configuration.
  if (step.Event.Source == WakeSource::kGpe) {
    return fmt::format("GPE0_EN {} has bit {} clear", Hex(step.AtWake.Gpe0En, 8), step.Event.Gpe);
  }
  const hw::FixedWakeEvent &e = FixedEventOf(step.Event.Source);
  // EnableBit is a mask and the text wants the bit's number, which is the count of zeros below it:
  // 0x0400 gives 10. The mask must not be zero, as __builtin_ctz is undefined there.
  const unsigned bit = static_cast<unsigned>(__builtin_ctz(e.EnableBit));
  // Under kDisableClear the bit disables the wake, so it is a set bit that held the wake back;
  // under another gate it is a clear one.
  return fmt::format("PM1_EN {} has {} (bit {}) {}", Hex(step.AtWake.Pm1En, 4), e.Enable, bit,
                     e.Gate == hw::WakeGate::kDisableClear ? "set" : "clear");
}

// The words follow the event's in "{event} {what}", so those that explain a wake without effect
// open with a dash. The token stays the same whatever numbers the words carry.
Value WhatValue(const WakeStep &step) {
  switch (step.What) {
    case WakeStep::Kind::kWoke: return Value::Token("woke", "wakes the machine");
    case WakeStep::Kind::kNotEnabled:
      return Value::Token("not_enabled", fmt::format("\u2014 not enabled ({}); the machine sleeps on", NotEnabledText(step)));
    // step.After is the number of the earlier wake that ended the sleep cycle. It has a meaning
    // here and in kNotRun, and WakeLines records it for just these two kinds.
    case WakeStep::Kind::kAwake:
      return Value::Token("awake", fmt::format("\u2014 cannot happen: the machine is awake (the boot went on after wake {})",
                                               step.After));
    case WakeStep::Kind::kNotRun:
      return Value::Token("not_run", fmt::format("\u2014 not run: the dispatch after wake {} did not return", step.After));
  }
  return Value::Null();
}

// Needs step.Dispatch to be set: it is dereferenced before the switch, even for the cases that use
// only the wake's number. WakeLines returns before this call when there was no dispatch.
Value ThenValue(const WakeStep &step) {
  const simulator::DispatchReport &d = *step.Dispatch;
  switch (step.Next) {
    case WakeStep::Then::kStops:
      // The number here is the dispatch's; the two cases below give the wake's.
      return Value::Token("scenario_stops",
                          fmt::format("The scenario stops: dispatch {} {}.", d.Number, DispatchEndName(d.Result.End)));
    case WakeStep::Then::kBootGoesOn:
      return Value::Token("boot_goes_on", fmt::format("The boot goes on after wake {}.", step.Number));
    case WakeStep::Then::kBackInS3:
      return Value::Token("back_in_s3", fmt::format("Back in S3 after wake {}.", step.Number));
  }
  return Value::Null();
}

// Writes one item of the timeline. Each branch writes the same keys, null where a wake has no
// registers or dispatch, so a reader of the JSON can rely on at_wake, dispatch and then being
// there for every kind of wake.
void WakeLines(Writer &w, const WakeStep &step, const TimelineOptions &options) {
  w.Prose("");
  const bool woke = step.What == WakeStep::Kind::kWoke;
  // Registers are reported for the two kinds in which the wake met a sleeping machine. The other
  // two came after the cycle had ended, so at_wake is null for them.
  const bool registers = woke || step.What == WakeStep::Kind::kNotEnabled;
  const bool ended = step.What == WakeStep::Kind::kAwake || step.What == WakeStep::Kind::kNotRun;
  // The board answers only a wake that woke the machine; the wake that
  // ended the cycle is in the words of what happened.
  const std::string board = step.Event.Board ? Hex(*step.Event.Board, 2) : "nothing";
  // Every field has a placeholder, and one with nothing to say in the table is worded as an empty
  // string. after_wake is blank because WhatValue's words already hold that number; board is
  // recorded for each kind but worded only when the machine woke.
  w.Line("Wake ", "{number}: {event} {what}{after_wake}{board}.",
         {{"number", Value::Count(step.Number)},
          {"event", SourceValue(step.Event)},
          {"what", WhatValue(step)},
          {"after_wake", ended ? Value::Count(step.After).Worded("") : Value::Null("")},
          {"board", FromJson(model_json::EncodeBoard(step.Event.Board)).Worded(woke ? "; board answers " + board : "")}});
  if (registers) {
    w.Line("         ", RegistersValue(step.AtWake), "at_wake");
  } else {
    w.Line("", "", {{"at_wake", Value::Null()}});
  }
  // The return must come before ThenValue, which dereferences the dispatch.
  if (!step.Dispatch) {
    w.Line("", "", {{"dispatch", Value::Null()}, {"then", Value::Null()}});
    return;
  }
  w.BeginObject("dispatch");
  // The option changes the record as well as the table: the full form has the machine, the
  // registers before and a row for each access, the summary only an access_count in their place.
  if (options.Accesses) {
    DispatchLines(w, *step.Dispatch);
  } else {
    DispatchSummaryLines(w, *step.Dispatch);
  }
  w.EndObject();
  // Written after the object is closed, so "then" belongs to the wake, beside "dispatch" and not
  // inside it.
  w.Line("", "{then}", {{"then", ThenValue(step)}});
}

// Follows the scenario in time: the image and machine, the registers in S0, the write that enters
// S3, the registers in S3, one item for each wake, and the state at the end.
void TimelineLines(Writer &w, const simulator::Timeline &t, const TimelineOptions &options) {
  ImageLines(w, t.Image);
  // What the scenario runs on: the blocks and what the OS enabled. The
  // sleep-type byte is what each wake leaves and the board is each wake's
  // answer, so a machine's own values for them are not what ran.
  const MachineConfig &m = t.Machine.Config;
  std::string machine_words = fmt::format("PM1_EVT_BLK {}, PM1_CNT_BLK {}, GPE0_BLK {}, PM1_EN {}, GPE0_EN {}",
                                          Hex(m.Pm1EvtBase, 4), Hex(m.Pm1CntBase, 4), Hex(m.Gpe0Base, 4),
                                          Hex(m.Pm1En, 4), Hex(m.Gpe0En, 8));
  // Each wake appears as its own Text, joined by commas. With no wakes the phrase is left out
  // altogether.
  if (!t.Machine.Wakes.empty()) {
    std::string wakes;
    for (const simulator::Wake &wake : t.Machine.Wakes) wakes += (wakes.empty() ? "" : ", ") + wake.Text;
    machine_words += ", wakes " + wakes;
  }
  machine_words += " (each dispatch reads the sleep-type byte its wake left and the board its wake gives)";
  // The record is the machine as MachineFileJson gives it; machine_words replaces only what the
  // table shows, so a change to the wording leaves the JSON as it was.
  w.Line("Machine: ", FromJson(simulator::MachineFileJson(t.Machine)).Worded(machine_words), "machine");
  w.Line("S0:      ", RegistersValue(t.S0), "s0");
  w.Line("The OS enters S3: ", "PM1_CNT <- {pm1_cnt_write}.", {{"pm1_cnt_write", RegisterValue(t.EnterS3, 16)}},
         "enter_s3");
  w.Line("S3:      ", RegistersValue(t.S3), "s3");
  w.BeginList("timeline");
  for (const WakeStep &step : t.Wakes) {
    w.BeginItem();
    WakeLines(w, step, options);
    w.EndItem();
  }
  w.EndList();
  w.Prose("");
  w.BeginObject("final");
  w.Line("Final:   ", RegistersValue(t.Final), "registers");
  // The two fields make one sentence, such as "The machine is running after 1 dispatch." Counted
  // picks the singular or the plural.
  w.Line("", "{ends_in_s3} after {dispatch_count}.",
         {{"ends_in_s3", Value::Bool(t.EndsInS3(), t.EndsInS3() ? "The scenario ends with the machine in S3"
                                                                 : "The machine is running")},
          {"dispatch_count", Value::Count(static_cast<std::uint64_t>(t.Dispatches))
                                 .Worded(Counted(static_cast<std::uint64_t>(t.Dispatches), "dispatch", "dispatches"))}});
  w.EndObject();
}

// A group of differing inputs, by the sweep it came from. All six keys are written for each kind,
// and those that belong to another sweep are null; corners is a list in any case, empty when the
// group has none.
Value GroupValue(const simulator::InputGroup &g) {
  using Sweep = sweep::CaseGroup::Sweep;
  const Sweep kind = g.Group.Kind;
  const bool decision = kind == Sweep::kDecision, corner = kind == Sweep::kCorner;
  std::vector<Value> corners;
  for (const std::uint16_t c : g.Corners) corners.push_back(PortValue(c));
  const std::string words =
      decision ? fmt::format("{} \u00d7 board statuses with bit 4 {}",
                             g.Group.S3Resume ? "sleep-type byte 0x0C" : "sleep-type bytes other than 0x0C",
                             g.Group.BoardAllows ? "clear" : "set")
      : corner ? fmt::format("corner bases of {} ({})", hw::BlockOf(g.Group.Block).Name, Value::List(corners).TableText())
               : fmt::format("the decisive machines at entry esp {}", Hex(g.Group.EntryEsp, 8));
  return Value::Object({{"sweep", Value::Token(decision ? "decision" : corner ? "corner" : "entry_stack")},
                        {"s3_resume", decision ? Value::Bool(g.Group.S3Resume) : Value::Null()},
                        {"board_allows", decision ? Value::Bool(g.Group.BoardAllows) : Value::Null()},
                        {"block", corner ? Value::Token(hw::BlockOf(g.Group.Block).Name) : Value::Null()},
                        {"corners", Value::List(corners)},
                        {"entry_esp", decision || corner ? Value::Null() : AddressValue(g.Group.EntryEsp)}},
                       words);
}

// A file rule, as one image holds it, in a line.
Value RuleSide(image_check::Verdict verdict, const std::vector<image_check::Finding> &findings) {
  std::vector<Value> listed;
  std::string words;
  // Each finding is taken twice, as a value for the JSON list and as text for the table, where ";
  // " parts one from the next.
  for (const image_check::Finding &f : findings) {
    listed.push_back(FindingValue(f));
    words += (words.empty() ? "" : "; ") + FindingText(f);
  }
  return Value::Object({{"verdict", Value::Token(image_check::VerdictToken(verdict))}, {"findings", Value::List(listed)}},
                       fmt::format("{} ({})", image_check::VerdictToken(verdict), words));
}

// Goes from the files to their behaviour: both images, the headers with the file rules, the
// dispatches that differ, the counts, the groups of inputs, the proof, and last the verdict on the
// whole.
void DiffLines(Writer &w, const simulator::DiffReport &r) {
  w.BeginList("images");
  // The loop runs over pointers so that an image can be told by its address: two images with equal
  // contents still get the right label. A loop over copies would break that test.
  for (const simulator::ImageSummary *image : {&r.First, &r.Second}) {
    w.BeginItem();
    w.Prose(image == &r.First ? "First image:" : "Second image:");
    ImageBody(w, *image);
    w.EndItem();
  }
  w.EndList();

  w.BeginObject("headers");
  const bool headers_agree = r.HeadersAgree();
  std::vector<Value> fields;
  for (const std::string &f : r.Headers) fields.push_back(Value::Token(f));
  // Reads "the same." or "differ in" and the field names. The list's words carry their own leading
  // " in ", so that nothing is left over when no field differs.
  w.Line("Headers and layout: ", "{verdict}{differing_fields}.",
         {{"verdict", Value::Token(headers_agree ? "holds" : "fails", headers_agree ? "the same" : "differ")},
          {"differing_fields",
           Value::List(fields, fields.empty() ? std::string() : " in " + Value::List(fields).TableText())}});
  // The rules are nested in "headers", which is closed only after this list.
  w.BeginList("rules");
  for (const simulator::RuleDifference &d : r.Rules) {
    w.BeginItem();
    w.Line("  ", "{property}: first image {first}; second image {second}",
           {{"property", Value::Token(image_check::PropertyToken(d.Property), PropertyName(d.Property))},
            {"first", RuleSide(d.First, d.FirstFindings)},
            {"second", RuleSide(d.Second, d.SecondFindings)}});
    w.EndItem();
  }
  w.EndList();
  w.EndObject();

  w.BeginObject("behaviour");
  w.BeginList("differing_dispatches");
  for (const simulator::DifferingDispatch &d : r.Shown) {
    w.BeginItem();
    w.Line("Differ: ", WordedMachine(d.Machine), "machine");
    // Parting works out what to say from where the two runs part and from both runs; the names
    // passed after it stand for d.First and d.Second, so their order must match.
    w.Line("  ", "{disagreement}",
           {{"disagreement", WordedDisagreement(sweep::Parting(d.Where, d.First, d.Second), "the first image", "the second")}});
    w.BeginList("outcomes");
    for (const sweep::Dispatched *x : {&d.First, &d.Second}) {
      w.BeginItem();
      Fields outcome = OutcomeFields(x->Result, x->ReEnteredS3);
      // The breaches go last so that back() below reaches them. The JSON lists them all, while the
      // table shows only the first, after the outcome, or nothing when there are none.
      outcome.push_back({"breaches", BreachesValue(x->Result)});
      const bool kept = x->Result.Breaches.empty();
      outcome.back().Val = outcome.back().Val.Worded(kept ? "" : "; " + FirstBreach(x->Result));
      w.Line(x == &d.First ? "  first image:  " : "  second image: ", OutcomeText(x->Result) + "{breaches}", outcome);
      w.EndItem();
    }
    w.EndList();
    w.EndItem();
  }
  w.EndList();
  // The sample's own line: the proof's answer is on its own line below.
  const bool agree = r.Differing == 0;
  // Shown is held to MaxReports, so the reader is told when the items above are not all the
  // differences.
  const bool cut = r.Differing > r.MaxReports;
  // The three sentences name the same six fields, and those a sentence does not need are worded
  // empty below. With 12 of 500 differing and MaxReports 5 it reads "the images differ on 12 of
  // 500 dispatches compared (first 5 shown)."; a run stopped at dispatch 37 reads "the images
  // differ; stopped at the first difference, dispatch 37 of 500."
  std::string text = agree ? "the images {verdict} on all {compared} dispatches compared{total}{stopped_at_first}{differing}{max_reports}."
                           : r.StoppedAtFirst
                                 ? "the images {verdict}; {stopped_at_first} dispatch {compared} of {total}{differing}{max_reports}."
                                 : "the images {verdict} on {differing} of {compared} dispatches compared{total}{stopped_at_first}{max_reports}.";
  w.Line("Behaviour: ", text,
         {{"verdict", Value::Token(agree ? "holds" : "fails", agree ? "agree" : "differ")},
          {"compared", Value::Count(r.Compared)},
          {"total", Value::Count(r.Total).Worded(r.StoppedAtFirst ? fmt::format("{}", r.Total) : std::string())},
          {"differing", Value::Count(r.Differing).Worded(agree || r.StoppedAtFirst ? std::string()
                                                                                    : fmt::format("{}", r.Differing))},
          {"stopped_at_first", Value::Bool(r.StoppedAtFirst, r.StoppedAtFirst ? "stopped at the first difference," : "")},
          {"max_reports", Value::Count(r.MaxReports).Worded(cut ? fmt::format(" (first {} shown)", r.MaxReports) : "")}});
  // The heading depends on there being groups, but the list is opened regardless, so the JSON has
  // an empty list rather than a missing key.
  if (!r.Groups.empty()) w.Prose("Differing inputs:");
  w.BeginList("groups");
  for (const simulator::InputGroup &g : r.Groups) {
    w.BeginItem();
    // When the whole group differs the count is said once, "all 8 cases"; otherwise it is "3 of 8
    // cases". The differing count is recorded either way.
    const bool all = g.Differing == g.Total;
    w.Line("  ", all ? "{group}: all {total}{differing}" : "{group}: {differing} of {total}",
           {{"group", GroupValue(g)},
            {"differing", all ? Value::Count(g.Differing).Worded("") : Value::Count(g.Differing)},
            {"total", Value::Count(g.Total).Worded(Counted(g.Total, "case", "cases"))}});
    w.EndItem();
  }
  w.EndList();
  ProofLines(w, r.First.Path, r.Proof);
  w.EndObject();
  // Same() answers for the whole report and is written outside "behaviour"; agree above speaks
  // only for the dispatches that were compared.
  const bool same = r.Same();
  w.Line("", "{verdict}", {{"verdict", Value::Token(same ? "holds" : "fails",
                                                    same ? "The images agree." : "The images differ.")}});
}

}  // namespace

void Print(std::ostream &os, const simulator::ImageSummary &image, Style style) {
  Render(os, style, schema::kInfo, [&](Writer &w) { ImageLines(w, image); });
}

void Print(std::ostream &os, const simulator::DispatchRun &run, Style style) {
  Render(os, style, schema::kDispatch, [&](Writer &w) {
    ImageLines(w, run.Image);
    // Said only where it is news: at its base the image line says it all.
    const bool moved = run.LoadAddress != run.Image.ImageBase;
    w.Line("", "{load_address}",
           {{"load_address", AddressValue(run.LoadAddress)
                                 .Worded(moved ? fmt::format("Loaded: at {}, not its base: its bytes as they are, no "
                                                             "relocation applied",
                                                             Hex(run.LoadAddress, 8))
                                               : "")}});
    w.BeginObject("dispatch");
    DispatchLines(w, run.Dispatch);
    w.EndObject();
  });
}

void Print(std::ostream &os, const simulator::Timeline &timeline, Style style, const TimelineOptions &options) {
  Render(os, style, schema::kScenario, [&](Writer &w) { TimelineLines(w, timeline, options); });
}

void Print(std::ostream &os, const simulator::DiffReport &diff, Style style) {
  Render(os, style, schema::kDiff, [&](Writer &w) { DiffLines(w, diff); });
}

// One line for each breach, in the order they were recorded, and an empty list when there are
// none. Every line carries the dispatch's number, so lines from several dispatches can be put
// together and still be told apart.
std::vector<std::string> BreachLines(const simulator::DispatchReport &d) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < d.Result.Breaches.size(); ++i) {
    // The first breach is worded from the whole result, the later ones from the breach alone.
    // FirstBreach is reached only when there is at least one.
    lines.push_back(fmt::format("dispatch {} broke the contract: {}", d.Number,
                                i == 0 ? FirstBreach(d.Result) : BreachText(d.Result.Breaches[i])));
  }
  return lines;
}

}  // namespace s3wake::report
