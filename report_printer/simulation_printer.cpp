// The simulator's reports: an image, a dispatch, a timeline of wakes, a
// diff of two images.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "report_printer/json_vocabulary.h"
#include "report_printer/printer.h"
#include "report_printer/words.h"
#include "support/text.h"

namespace s3wake::report {
namespace {

void ImageTable(std::ostream &os, const sim::ImageSummary &i) {
  fmt::print(os, "Image:  {}\n", i.Path);
  fmt::print(os, "        {} bytes, {} bytes of code, base {}, entry {}, subsystem {}\n", i.FileBytes, i.CodeBytes,
             Hex(i.ImageBase, 8), Hex(i.EntryAddress(), 8), i.Subsystem);
}

void DispatchTable(std::ostream &os, const sim::DispatchReport &d) {
  const MachineConfig &m = d.Machine;
  fmt::print(os, "Machine: PM1_EVT_BLK {}, PM1_CNT_BLK {}, GPE0_BLK {}, PM1_CNT[15:8] {}, board {}\n",
             Hex(m.Pm1EvtBase, 4), Hex(m.Pm1CntBase, 4), Hex(m.Gpe0Base, 4), Hex(m.SleepControlHigh, 2),
             BoardText(m.BoardStatus));
  fmt::print(os, "Before:  {}\n", RegistersLine(d.Before));
  fmt::print(os, "  {:>3}  {:<10} {:>5}  {:<8} {:<11} {}\n", "#", "Operation", "Width", "Port", "Value", "Register");
  for (std::size_t i = 0; i < d.Result.Trace.size(); ++i) {
    const IoAccess &a = d.Result.Trace[i];
    const unsigned width = OpWidthBits(a.Op);
    fmt::print(os, "  {:>3}  {:<10} {:>5}  {:<8} {:<11} {}\n", i + 1, OpName(a.Op), width, Hex(a.Port, 4),
               Hex(a.Data, std::max(2u, width / 4)), TargetText(d, i));
  }
  fmt::print(os, "After:   {}\n", RegistersLine(d.After));
  fmt::print(os, "Outcome:      {}\n", OutcomeText(d));
  fmt::print(os, "Reason:       {}\n", ReasonText(d));
  if (d.Result.KeptContract()) {
    fmt::print(os, "Contract:     kept\n");
  } else {
    for (const std::string &fault : d.Result.Faults) fmt::print(os, "Contract:     broken: {}\n", fault);
  }
  fmt::print(os, "Instructions: {}\n", d.Result.Instructions);
  fmt::print(os, "Stack:        {} bytes\n", d.Result.StackBytes);
}

std::string SourceText(const sim::Wake &w) {
  return w.Source == WakeSource::kPowerButton ? "power button" : fmt::format("GPE {}", Hex(w.Gpe, 2));
}

// Why a wake whose enable bit is clear leaves the machine asleep.
std::string NotEnabledText(const sim::WakeStep &step) {
  if (step.Event.Source == WakeSource::kPowerButton) {
    return fmt::format("PM1_EN {} has PWRBTN_EN (bit 8) clear", Hex(step.AtWake.Pm1En, 4));
  }
  return fmt::format("GPE0_EN {} has bit {} clear", Hex(step.AtWake.Gpe0En, 8), step.Event.Gpe);
}

std::string NoWakeText(const sim::WakeStep &step) {
  switch (step.What) {
    case sim::WakeStep::Kind::kAwake:
      return fmt::format("cannot happen: the machine is awake (the boot went on after wake {})", step.After);
    case sim::WakeStep::Kind::kNotRun:
      return fmt::format("not run: the dispatch after wake {} did not return", step.After);
    case sim::WakeStep::Kind::kNotEnabled:
      return fmt::format("not enabled ({}); the machine sleeps on", NotEnabledText(step));
    case sim::WakeStep::Kind::kWoke:
      break;
  }
  return "";
}

std::string BlocksLine(const sim::MachineDescription &d) {
  const MachineConfig &m = d.Config;
  return fmt::format("PM1_EVT_BLK {}, PM1_CNT_BLK {}, GPE0_BLK {}, PM1_EN {}, GPE0_EN {}", Hex(m.Pm1EvtBase, 4),
                     Hex(m.Pm1CntBase, 4), Hex(m.Gpe0Base, 4), Hex(m.Pm1En, 4), Hex(m.Gpe0En, 8));
}

void TimelineTable(std::ostream &os, const sim::Timeline &t, const TimelineOptions &options) {
  ImageTable(os, t.Image);
  fmt::print(os, "Machine: {}\n", BlocksLine(t.Machine));
  fmt::print(os, "S0:      {}\n", RegistersLine(t.S0));
  fmt::print(os, "The OS enters S3: PM1_CNT <- {}.\n", Hex(t.EnterS3, 4));
  fmt::print(os, "S3:      {}\n", RegistersLine(t.S3));
  bool ended = false;
  for (const sim::WakeStep &step : t.Wakes) {
    const std::string source = SourceText(step.Event);
    if (step.What != sim::WakeStep::Kind::kWoke) {
      fmt::print(os, "\nWake {}: {} \u2014 {}.\n", step.Number, source, NoWakeText(step));
      if (step.What == sim::WakeStep::Kind::kNotEnabled) {
        fmt::print(os, "         PM1_STS {}  GPE0_STS {}\n", Hex(step.AtWake.Pm1Sts, 4), Hex(step.AtWake.Gpe0Sts, 8));
      }
      continue;
    }
    const sim::DispatchReport &d = *step.Dispatch;
    fmt::print(os, "\nWake {}: {} wakes the machine: PM1_STS {}, GPE0_STS {}; board answers {}.\n", step.Number,
               source, Hex(step.AtWake.Pm1Sts, 4), Hex(step.AtWake.Gpe0Sts, 8),
               step.Event.Board ? Hex(*step.Event.Board, 2) : "nothing");
    if (options.Accesses) {
      fmt::print(os, "Dispatch {}:\n", d.Number);
      DispatchTable(os, d);
    } else {
      fmt::print(os, "  Dispatch {}: {}, {}, {} bytes of stack\n", d.Number,
                 Counted(d.Result.Trace.size(), "access", "accesses"),
                 Counted(d.Result.Instructions, "instruction", "instructions"), d.Result.StackBytes);
      fmt::print(os, "  Outcome:  {}\n", OutcomeText(d));
      fmt::print(os, "  Reason:   {}\n", ReasonText(d));
      for (const std::string &fault : d.Result.Faults) fmt::print(os, "  Contract: broken: {}\n", fault);
      fmt::print(os, "  After:    {}\n", RegistersLine(d.After));
    }
    switch (step.Next) {
      case sim::WakeStep::Then::kStops:
        fmt::print(os, "The scenario stops: dispatch {} {}.\n", d.Number, DispatchEndName(d.Result.End));
        ended = true;
        break;
      case sim::WakeStep::Then::kBootGoesOn:
        fmt::print(os, "The boot goes on after wake {}.\n", step.Number);
        ended = true;
        break;
      case sim::WakeStep::Then::kBackInS3:
        fmt::print(os, "Back in S3 after wake {}.\n", step.Number);
        break;
    }
  }
  if (!ended && t.EndsInS3()) fmt::print(os, "The scenario ends with the machine in S3.\n");
  fmt::print(os, "\nFinal:   {}\n", RegistersLine(t.Final));
}

void TimelineJson(std::ostream &os, const sim::Timeline &t) {
  auto emit = [&](const json &j) { os << j.dump() << "\n"; };
  emit({{"event", "scenario"}, {"image", ImageJson(t.Image)}, {"machine", sim::MachineFileJson(t.Machine)}});
  emit({{"event", "s0"}, {"registers", RegistersJson(t.S0)}});
  emit({{"event", "enter_s3"}, {"pm1_cnt_write", Hex(t.EnterS3, 4)}, {"registers", RegistersJson(t.S3)}});
  for (const sim::WakeStep &step : t.Wakes) {
    json wake = {{"event", "wake"}, {"wake", step.Number}, {"source", step.Event.Text},
                 {"woke", step.What == sim::WakeStep::Kind::kWoke}};
    if (step.What != sim::WakeStep::Kind::kWoke) {
      wake["impossible"] = step.What == sim::WakeStep::Kind::kAwake;
      wake["why"] = NoWakeText(step);
    }
    if (step.What == sim::WakeStep::Kind::kWoke || step.What == sim::WakeStep::Kind::kNotEnabled) {
      wake["registers"] = RegistersJson(step.AtWake);
    }
    emit(wake);
    if (!step.Dispatch) continue;
    json d = DispatchJson(*step.Dispatch);
    d["event"] = "dispatch";
    d["wake"] = step.Number;
    emit(d);
  }
  emit({{"event", "final"}, {"in_s3", t.EndsInS3()}, {"dispatches", t.Dispatches}, {"registers", RegistersJson(t.Final)}});
}

std::string GroupText(const sim::InputGroup &g) {
  if (g.Sweep == sim::InputGroup::Kind::kDecision) {
    return fmt::format("{} \u00d7 board statuses with bit 4 {}",
                       g.ResumeByte ? "sleep byte 0x0C" : "sleep bytes other than 0x0C",
                       g.BoardAllows ? "clear" : "set");
  }
  std::string corners;
  for (const std::uint16_t c : g.Corners) corners += (corners.empty() ? "" : " ") + Hex(c, 4);
  return fmt::format("corner bases of {}{}", g.Block, corners.empty() ? "" : " (" + corners + ")");
}

std::string FieldText(const sim::FieldDifference &f) {
  return fmt::format("{}: {} / {}{}{}", f.Name, f.First, f.Second, f.Unit.empty() ? "" : " " + f.Unit,
                     f.Why.empty() ? "" : ": " + f.Why);
}

void DiffTable(std::ostream &os, const sim::DiffReport &r) {
  if (r.Headers.empty()) {
    fmt::print(os, "Headers and layout: the same.\n");
  } else {
    fmt::print(os, "Headers and layout differ:\n");
    for (const sim::FieldDifference &f : r.Headers) fmt::print(os, "  {}\n", FieldText(f));
  }
  for (const sim::DifferingDispatch &d : r.Shown) {
    fmt::print(os, "Differ: {}\n", DescribeMachine(d.First.Machine));
    fmt::print(os, "  first image:  {}\n", OutcomeText(d.First));
    fmt::print(os, "  second image: {}\n", OutcomeText(d.Second));
    if (d.FirstDifferentAccess >= 0) {
      os << DescribeDifference(d.First.Result.Trace, d.Second.Result.Trace, "first image", "second image");
    } else {
      const std::size_t n = d.First.Result.Trace.size();
      fmt::print(os, "  same {} access{}\n", n, n == 1 ? "" : "es");
    }
    for (const std::string &fault : d.OnlyFirstBreaks) fmt::print(os, "  first image breaks the contract: {}\n", fault);
    for (const std::string &fault : d.OnlySecondBreaks) fmt::print(os, "  second image breaks the contract: {}\n", fault);
  }
  if (r.Differing == 0) {
    fmt::print(os, "Behaviour: the images agree on all {} dispatches compared.\n", r.Compared);
    return;
  }
  if (r.StoppedAtFirst) {
    fmt::print(os, "Behaviour: the images differ; stopped at the first difference, dispatch {} of {}.\n", r.Compared,
               r.Total);
    return;
  }
  fmt::print(os, "Behaviour: the images differ on {} of {} dispatches compared{}.\n", r.Differing, r.Compared,
             r.Differing > r.MaxReports ? fmt::format(" (first {} shown)", r.MaxReports) : "");
  fmt::print(os, "Differing inputs:\n");
  for (const sim::InputGroup &g : r.Groups) {
    fmt::print(os, "  {}: {}\n", GroupText(g),
               g.Differing == g.Total ? "all " + Counted(g.Total, "case", "cases")
                                      : fmt::format("{} of {}", g.Differing, Counted(g.Total, "case", "cases")));
  }
}

void DiffJson(std::ostream &os, const sim::DiffReport &r) {
  json headers = json::array();
  for (const sim::FieldDifference &f : r.Headers) {
    headers.push_back({{"field", f.Name}, {"first", f.First}, {"second", f.Second}, {"unit", f.Unit}, {"why", f.Why}});
  }
  os << json{{"images", {ImageJson(r.First), ImageJson(r.Second)}}, {"headers", headers}}.dump() << "\n";
  auto side = [](const sim::DispatchReport &d) {
    json j = DispatchJson(d);
    for (const char *key : {"dispatch", "machine", "before", "after"}) j.erase(key);
    return j;
  };
  for (const sim::DifferingDispatch &d : r.Shown) {
    os << json{{"machine", MachineJson(d.First.Machine)},
               {"first_difference", d.FirstDifferentAccess < 0 ? json(nullptr) : json(d.FirstDifferentAccess + 1)},
               {"first", side(d.First)},
               {"second", side(d.Second)}}
              .dump()
       << "\n";
  }
  json groups = json::array();
  for (const sim::InputGroup &g : r.Groups) {
    json corners = json::array();
    for (const std::uint16_t c : g.Corners) corners.push_back(Hex(c, 4));
    groups.push_back({{"inputs", GroupText(g)}, {"corners", corners}, {"differing", g.Differing}, {"of", g.Total}});
  }
  os << json{{"compared", r.Compared},
             {"of", r.Total},
             {"differing", r.Differing},
             {"stopped_at_first", r.StoppedAtFirst},
             {"groups", groups},
             {"behaviour_agrees", r.Differing == 0},
             {"headers_agree", r.Headers.empty()}}
            .dump()
     << "\n";
}

}  // namespace

void Print(std::ostream &os, const sim::ImageSummary &image, Style style) {
  if (style == Style::kJson) {
    os << json{{"image", ImageJson(image)}}.dump() << "\n";
    return;
  }
  ImageTable(os, image);
  for (const std::string &line : image.Entry) fmt::print(os, "Entry:  {}\n", line);
}

void Print(std::ostream &os, const sim::DispatchRun &run, Style style) {
  if (style == Style::kJson) {
    os << json{{"image", ImageJson(run.Image)}, {"dispatch", DispatchJson(run.Dispatch)}}.dump() << "\n";
    return;
  }
  ImageTable(os, run.Image);
  DispatchTable(os, run.Dispatch);
}

void Print(std::ostream &os, const sim::DispatchReport &dispatch, Style style) {
  if (style == Style::kJson) {
    os << DispatchJson(dispatch).dump() << "\n";
    return;
  }
  DispatchTable(os, dispatch);
}

void Print(std::ostream &os, const sim::Timeline &timeline, Style style, const TimelineOptions &options) {
  if (style == Style::kJson) return TimelineJson(os, timeline);
  TimelineTable(os, timeline, options);
}

void Print(std::ostream &os, const sim::DiffReport &diff, Style style) {
  if (style == Style::kJson) return DiffJson(os, diff);
  DiffTable(os, diff);
}

std::vector<std::string> BreachLines(const sim::DispatchReport &d) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < d.Result.Faults.size(); ++i) {
    lines.push_back(fmt::format("dispatch {} broke the contract: {}{}", d.Number, d.Result.Faults[i],
                                i == 0 && d.Result.Site ? SiteText(*d.Result.Site) : ""));
  }
  return lines;
}

}  // namespace s3wake::report
