/*
 * Plays a list of wakes against one chipset model and records a timeline. The model is put into S3
 * once, then carries its registers from wake to wake, so each step depends on those before it. A
 * wake that ends the cycle leaves the later ones recorded but not signalled. The path overload
 * loads the image and hands over to the other.
 */
#include "simulator/scenario.h"

#include "chipset_model/hardware.h"

namespace s3wake::simulator {

// The pointers lead into Wakes, so they hold while this Timeline lives and Wakes is unchanged.
std::vector<const DispatchReport *> Timeline::DispatchReports() const {
  std::vector<const DispatchReport *> out;
  for (const WakeStep &step : Wakes) {
    if (step.Dispatch) out.push_back(&*step.Dispatch);
  }
  return out;
}

Timeline RunScenario(ImageRunner &runner, const MachineDescription &description) {
  Timeline t;
  t.Image = Summarize(runner.Loaded());
  t.Machine = description;
  const MachineConfig &machine = description.Config;
  // S0: SLP_TYP 0. The OS has armed its wakes and now sleeps. The sleep-type byte
  // a dispatch reads is what the wake leaves.
  MachineConfig s0 = machine;
  s0.SleepTypeByte = 0x00;
  ChipsetModel model(s0);
  t.S0 = ReadRegisters(model);
  // The OS enters S3 with the same write the module makes.
  t.EnterS3 = hw::kPm1CntEnterS3;
  model.Write(IoOp::kIoWrite16, std::uint64_t{machine.Pm1CntBase} + hw::RegisterOf(hw::RegisterId::kPm1Cnt).Offset,
              hw::kPm1CntEnterS3);
  // Drops the OS's own write from the trace, so that it is not taken for an access of the image.
  model.ClearTrace();
  t.S3 = ReadRegisters(model);

  std::optional<std::size_t> ended;  // the wake after which nothing more can happen
  WakeStep::Kind after_end = WakeStep::Kind::kAwake;
  for (std::size_t i = 0; i < description.Wakes.size(); ++i) {
    WakeStep step;
    step.Number = i + 1;
    step.Event = description.Wakes[i];
    if (ended) {
      step.What = after_end;
      step.After = *ended;
      t.Wakes.push_back(std::move(step));
      continue;
    }
    const bool woke = model.SignalWakeEvent(step.Event.Source, step.Event.Gpe);
    step.AtWake = ReadRegisters(model);
    if (!woke) {
      step.What = WakeStep::Kind::kNotEnabled;
      t.Wakes.push_back(std::move(step));
      continue;
    }
    model.SetBoardStatus(step.Event.Board);
    MachineConfig now = machine;
    // The high byte of PM1_CNT as it stands now: 0x0C01 gives 0x0C.
    now.SleepTypeByte = static_cast<std::uint8_t>(model.Pm1Cnt() >> 8);
    now.BoardStatus = step.Event.Board;
    // Numbered by dispatch, not by wake: if wake 1 is not enabled, wake 2 holds dispatch 1.
    step.Dispatch = DispatchOnModel(runner, model, now, ++t.Dispatches);
    // Tested before InS3, so an image that wrote the S3 entry and then failed to return still
    // stops the scenario.
    if (step.Dispatch->Result.End != DispatchEnd::kReturned) {
      step.Next = WakeStep::Then::kStops;
      ended = step.Number;
      after_end = WakeStep::Kind::kNotRun;
    } else if (!model.InS3()) {
      step.Next = WakeStep::Then::kBootGoesOn;
      ended = step.Number;
      after_end = WakeStep::Kind::kAwake;
    }
    t.Wakes.push_back(std::move(step));
  }
  t.Final = ReadRegisters(model);
  return t;
}

llvm::Expected<Timeline> RunScenario(const std::string &image, const MachineDescription &machine,
                                     const RunnerOptions &options) {
  RunnerOptions at = options;
  // A non-zero esp in the machine description wins over the one in the options.
  if (machine.Config.EntryEsp) at.EntryEsp = machine.Config.EntryEsp;
  auto runner = ImageRunner::Load(image, at);
  if (!runner) return runner.takeError();
  // The timeline names the esp each dispatch is called with.
  MachineDescription called = machine;
  called.Config.EntryEsp = (*runner)->EntryEsp();
  return RunScenario(**runner, called);
}

}  // namespace s3wake::simulator
