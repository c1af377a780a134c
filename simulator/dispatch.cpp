#include "simulator/dispatch.h"

#include "chipset_model/decision_rule.h"

namespace s3wake::simulator {

Registers ReadRegisters(const ChipsetModel &model) {
  return {model.Pm1Sts(), model.Pm1En(), model.Pm1Cnt(), model.Gpe0Sts(), model.Gpe0En(), model.InS3()};
}

Decision Decide(const MachineConfig &m) {
  Decision d;
  d.SleepTypeByte = SleepTypeByteRead(m);
  d.SleepTypeByteFloats = SleepTypeByteFloats(m);
  d.Board = m.BoardStatus;
  d.S3Resume = IsS3Resume(d.SleepTypeByte);
  d.BoardAllows = BoardAllowsReSuspend(BoardRead(m));
  d.ReSuspend = ShouldReSuspend(m);
  return d;
}

DispatchReport DispatchOnModel(ImageRunner &runner, ChipsetModel &model, const MachineConfig &machine, int number) {
  DispatchReport report;
  report.Number = number;
  report.Machine = machine;
  report.Rule = Decide(machine);
  report.Before = ReadRegisters(model);
  const std::size_t first = model.Notes().size();
  const unsigned entries = model.S3Entries();
  report.Result = runner.Dispatch(model);
  report.Notes.assign(model.Notes().begin() + static_cast<std::ptrdiff_t>(first), model.Notes().end());
  report.After = ReadRegisters(model);
  report.ReEnteredS3 = model.S3Entries() > entries;
  return report;
}

llvm::Expected<DispatchRun> RunDispatch(const std::string &image, const MachineConfig &machine,
                                        const RunnerOptions &options) {
  // The stack where the machine's entry esp is: a bad one is bad input.
  RunnerOptions at = options;
  if (machine.EntryEsp) at.EntryEsp = machine.EntryEsp;
  auto runner = ImageRunner::Load(image, at);
  if (!runner) return runner.takeError();
  // The report names the esp the entry was called with, the emulator's own
  // when the machine named none.
  MachineConfig called = machine;
  called.EntryEsp = (*runner)->EntryEsp();
  ChipsetModel model(called);
  return DispatchRun{Summarize((*runner)->Loaded()), (*runner)->LoadAddress(), DispatchOnModel(**runner, model, called, 1)};
}

}  // namespace s3wake::simulator
