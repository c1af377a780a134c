// s3wake: runs the S3WakeFilterPei image on a described machine and shows,
// access by access, what it does; checks, records and packages it.
#include <cstdio>
#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "cli/command.h"
#include "firmware_volume/input_kind.h"
#include "support/error.h"
#include "support/files.h"
#include "support/text.h"
#include "support/version.h"

namespace s3wake::cli {

int ExitStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPassed: return 0;
    case Outcome::kCheckFailed: return 1;
    case Outcome::kBadInput: return 2;
    case Outcome::kUndecided: return 3;
  }
  Bug("an outcome without an exit status");
}

int Failed(const std::string &message, Outcome outcome) {
  std::fprintf(stderr, "s3wake: error: %s\n", message.c_str());
  return ExitStatus(outcome);
}

int Error(const std::string &message) { return Failed(message, Outcome::kBadInput); }

int Error(llvm::Error error) {
  // The kind is read before the printers word (and so consume) the error.
  bool check_failed = false;
  error = llvm::handleErrors(std::move(error), [&](std::unique_ptr<llvm::ErrorInfoBase> e) {
    check_failed = e->isA<CheckFailed>() ||
                   (e->isA<InContext>() && static_cast<const InContext &>(*e).Cause<CheckFailed>() != nullptr);
    return llvm::Error(std::move(e));
  });
  return Failed(report::ErrorLine(std::move(error)), check_failed ? Outcome::kCheckFailed : Outcome::kBadInput);
}

int Broken(const std::string &message) { return Failed(message, Outcome::kCheckFailed); }

int Failures(const std::vector<std::string> &lines) {
  int status = ExitStatus(Outcome::kPassed);
  for (const std::string &line : lines) status = Broken(line);
  return status;
}

ImageArgument::ImageArgument(CLI::App *verb, const CommonOptions &common, fv::Wanted wanted)
    : common_(common), wanted_(wanted) {
  verb->add_option("image", given_, "the PEIM image [the --image one]");
}

llvm::Expected<std::string> ImageArgument::Path() const {
  if (given_.size() > 1) {
    return llvm::createStringError(llvm::inconvertibleErrorCode(), "%s",
                                   fmt::format("one image, not {}: {}", given_.size(), fmt::join(given_, ", ")).c_str());
  }
  if (given_.empty()) {
    if (llvm::Error e = fv::RequireKind(common_.ImagePath, wanted_)) return std::move(e);
    return common_.ImagePath;
  }
  if (common_.ImageOption->count() > 0 && common_.ImagePath != given_.front()) {
    return llvm::createStringError(llvm::inconvertibleErrorCode(), "%s",
                                   fmt::format("the image is given twice: {} and --image {}", given_.front(),
                                               common_.ImagePath)
                                       .c_str());
  }
  const std::string &path = given_.front();
  // A firmware file or volume given for an image is named for what it is.
  if (llvm::Error e = fv::RequireKind(path, wanted_)) return std::move(e);
  return path;
}

VcdOption::VcdOption(CLI::App *verb) {
  verb->add_option("--vcd", path_, "also write the accesses as a waveform (VCD) to this file");
}

// Succeeds when --vcd was not given, as Write() does, so a verb can call both without asking
// Given() first.
llvm::Error VcdOption::CheckAgainst(const std::vector<std::string> &inputs) const {
  if (!Given()) return llvm::Error::success();
  return files::RefuseOverwritingAnInput(path_, inputs);
}

llvm::Error VcdOption::Write(const std::string &text) const {
  if (!Given()) return llvm::Error::success();
  return files::WriteOutput(path_, text);
}

void VcdOption::SayWritten(std::ostream &os, report::Style style, const std::string &unwritten_because) const {
  if (!Given() || style != report::Style::kTable) return;
  if (unwritten_because.empty()) {
    os << "Wrote " << path_ << ": the accesses as a waveform (VCD)\n";
  } else {
    os << "Nothing written: " << path_ << " is as it was (" << unwritten_because << ")\n";
  }
}

namespace {

// Every long name an app answers to: "--pm1-evt-base", ...
std::vector<std::string> OptionNames(const CLI::App &app) {
  std::vector<std::string> names;
  // Short names are left out, so a suggestion is always a long option.
  for (const CLI::Option *option : app.get_options()) {
    for (const std::string &name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// The text starts with its own space, or is empty when nothing is near, so callers append it
// directly.
std::string DidYouMean(const std::string &given, const std::vector<std::string> &known) {
  const std::string nearest = NearestName(given, known);
  return nearest.empty() ? "" : fmt::format(" (did you mean {}?)", nearest);
}

// What is left over after the parse: an option no one knows, a word where a
// verb should be, or a value no option takes.
std::optional<std::string> LeftOver(const CLI::App &app, const CLI::App *verb,
                                    const std::vector<Command> &commands) {
  const std::vector<std::string> extra = app.remaining();
  if (extra.empty()) return std::nullopt;
  // Only the first left-over word is reported, which keeps the error to one line.
  const std::string &word = extra.front();
  std::vector<std::string> known = OptionNames(app);
  // Without a verb only the app's own options can be suggested. A word that starts with a dash is
  // taken for an option, any other for a mistyped verb.
  if (verb == nullptr) {
    if (word.rfind("-", 0) == 0) return fmt::format("unknown option {}{}", word, DidYouMean(word, known));
    std::vector<std::string> verbs;
    for (const Command &command : commands) verbs.push_back(command.Verb->get_name());
    return fmt::format("unknown verb '{}'{} (verbs: {})", word, DidYouMean(word, verbs), fmt::join(verbs, ", "));
  }
  const std::vector<std::string> own = OptionNames(*verb);
  // After a verb both sets of names are valid, so both are candidates for the suggestion.
  known.insert(known.end(), own.begin(), own.end());
  // Cuts "--erase-polarity=0" down to "--erase-polarity", so that the value does not spoil the
  // lookup.
  const std::string name = word.substr(0, word.find('='));
  if (name.rfind("-", 0) == 0) {
    // An option another verb takes is named with that verb.
    std::vector<std::string> owners;
    for (const Command &command : commands) {
      const std::vector<std::string> theirs = OptionNames(*command.Verb);
      if (std::find(theirs.begin(), theirs.end(), name) != theirs.end()) owners.push_back(command.Verb->get_name());
    }
    // A near name wins over the owners. For "fv x.fd --erase-polarity=0", with nothing near,
    // owners holds ffs and the line ends "unknown option --erase-polarity (ffs takes it, not fv)".
    const std::string nearest = NearestName(name, known);
    return fmt::format("{}: unknown option {}{}", verb->get_name(), name,
                       !nearest.empty() ? fmt::format(" (did you mean {}?)", nearest)
                       : !owners.empty() ? fmt::format(" ({} {} it, not {})", fmt::join(owners, ", "),
                                                       owners.size() == 1 ? "takes" : "take", verb->get_name())
                                         : "");
  }
  return fmt::format("{}: unexpected argument '{}'", verb->get_name(), word);
}

// "-" is standard input, which holds one input: given for two (`diff - -`,
// an image and --machine) it would make both the same bytes.
std::optional<std::string> StandardInputTwice(const CLI::App &app, const CLI::App *verb) {
  std::vector<std::string> where;
  std::size_t count = 0;
  for (const CLI::App *a : {&app, verb}) {
    if (a == nullptr) continue;
    for (const CLI::Option *option : a->get_options()) {
      // Outputs say for themselves that "-" is no file for them.
      if (option->check_lname("output") || option->check_lname("vcd")) continue;
      for (const std::string &value : option->results()) {
        if (value != "-") continue;
        ++count;
        const std::string name =
            option->get_lnames().empty() ? option->get_name() : "--" + option->get_lnames().front();
        if (std::find(where.begin(), where.end(), name) == where.end()) where.push_back(name);
      }
    }
  }
  if (count < 2) return std::nullopt;
  return fmt::format("- (standard input) is given {} times ({}); it can be one input only", count,
                     fmt::join(where, ", "));
}

// A verb's help lists, after its own options, the ones every verb takes,
// which work after it as well as before it.
class VerbHelp : public CLI::Formatter {
 public:
  std::string make_footer(const CLI::App *app) const override {
    const CLI::App *parent = app->get_parent();
    // The app itself has no parent, and its help already lists these options.
    if (parent == nullptr) return Formatter::make_footer(app);
    // Positionals are skipped, and so is the app's --help, since a verb has a help option of its
    // own.
    const std::vector<const CLI::Option *> global = parent->get_options(
        [parent](const CLI::Option *o) { return o->nonpositional() && o != parent->get_help_ptr(); });
    // substr(1) drops the newline that make_group starts with.
    return make_group("Options every verb takes, before or after it", false, global).substr(1) + "\n" +
           Formatter::make_footer(app);
  }
};

// `s3wake help` is `s3wake --help`; `s3wake help VERB` is `s3wake VERB --help`.
int Help(const CLI::App &app, const std::vector<Command> &commands, const std::vector<std::string> &words) {
  if (words.empty()) {
    std::cout << app.help();
    return 0;
  }
  if (words.size() > 1) {
    return Error(fmt::format("help takes one verb; {} given ({})", words.size(), fmt::join(words, ", ")));
  }
  // Filled while searching, so the list is complete exactly when no verb matched and the error
  // needs it.
  std::vector<std::string> verbs;
  for (const Command &command : commands) {
    if (command.Verb->get_name() == words.front()) {
      std::cout << command.Verb->help(app.get_name());
      return 0;
    }
    verbs.push_back(command.Verb->get_name());
  }
  return Error(fmt::format("help: unknown verb '{}'{} (verbs: {})", words.front(), DidYouMean(words.front(), verbs),
                           fmt::join(verbs, ", ")));
}

// CLI11's own errors, in our words.
std::string Reworded(const CLI::ParseError &e, const CLI::App *verb) {
  const std::string what = e.what();
  const std::string prefix = verb ? verb->get_name() + ": " : "";
  const auto colon = what.find(':');
  const std::string option = colon == std::string::npos ? what : what.substr(0, colon);
  if (e.get_name() == "ArgumentMismatch") {
    // An option given again is one value too many for it, not one short.
    const auto most = what.find(": At Most ");
    if (most != std::string::npos) {
      const std::string received = what.substr(what.rfind(' ') + 1);
      return fmt::format("{}{} is given {} times; it takes one value, given once", prefix, option, received);
    }
    return fmt::format("{}{} needs a value", prefix, option);
  }
  if (e.get_name() == "RequiredError") {
    const std::string name = what.substr(0, what.find(' '));
    return fmt::format("{}{} is required", prefix, name.substr(name.find(',') == std::string::npos ? 0 : name.find(',') + 1));
  }
  return prefix + what;
}

int Run(int argc, char **argv) {
  CLI::App app{"Runs and packages the S3WakeFilterPei image."};
  app.name("s3wake");
  app.footer(kNumberRule);  // each verb takes it from the app
  // Before the verbs are added: each takes its formatter from the app.
  app.formatter(std::make_shared<VerbHelp>());
  app.fallthrough();  // --image and --json go before or after the verb
  app.allow_extras();  // left-over words are told in our own words below
  app.set_version_flag("--version", ToolVersion());
  CommonOptions common;
  common.ImageOption = app.add_option("--image", common.ImagePath, "the PEIM image")->capture_default_str();
  app.add_flag("--json", common.Json, "the report as one JSON object instead of tables");

  std::vector<Command> commands;
  AddSimulationCommands(app, common, &commands);
  AddCheckCommands(app, common, &commands);
  AddProveCommands(app, common, &commands);
  AddFirmwareCommands(app, common, &commands);
  AddBusTraceCommands(app, common, &commands);
  for (const Command &command : commands) command.Verb->allow_extras();
  app.footer(std::string("s3wake help VERB, or s3wake VERB --help, shows a verb's options.\n\n") + kNumberRule);

  // `help` after the options every verb takes (`--json help dispatch`) is
  // the same help: the help is a page for a person in either style.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "help") return Help(app, commands, {argv + i + 1, argv + argc});
    if (word != "--json") break;
  }

  auto parsed_verb = [&]() -> const CLI::App * {
    for (const Command &command : commands) {
      if (command.Verb->parsed()) return command.Verb;
    }
    return nullptr;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return Error(Reworded(e, parsed_verb()));
  }
  if (auto left = LeftOver(app, parsed_verb(), commands)) return Error(*left);
  if (auto twice = StandardInputTwice(app, parsed_verb())) return Error(*twice);
  // A JSON report names its paths as given, and a JSON string is UTF-8.
  for (int i = 1; common.Json && i < argc; ++i) {
    if (!IsUtf8(argv[i])) return Error(fmt::format("{}: not UTF-8, which a JSON report cannot hold", Printable(argv[i], 60)));
  }
  for (const Command &command : commands) {
    if (command.Verb->parsed()) return command.Run();
  }
  std::vector<std::string> verbs;
  for (const Command &command : commands) verbs.push_back(command.Verb->get_name());
  return Error(fmt::format("no verb given (verbs: {}; s3wake --help says more)", fmt::join(verbs, ", ")));
}

}  // namespace
}  // namespace s3wake::cli

// Nothing a verb reads throws: bad input is an llvm::Error where it is
// met, and CLI11's own errors are caught in Run. Whatever else throws is a
// bug and ends the tool as one, never as "bad input".
int main(int argc, char **argv) { return s3wake::cli::Run(argc, argv); }
