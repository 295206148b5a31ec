// The one line a command-line fault of kdxhost or kdxpack prints: CLI11's parse errors put in
// the programs' own words where CLI11's would mislead (no command, an option given twice).
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace kdx::tools {

// What is wrong with the command line, without the program's name. commands lists the
// program's commands, as "init, record, ...".
inline std::string ParseErrorText(const CLI::App& app, const CLI::ParseError& error, const std::string& commands)
{
  const std::string what = error.what();
  if (app.get_subcommands().empty()) {
    if (app.remaining_size() > 0) return "unknown command '" + app.remaining().front() + "' (" + commands + ")";
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr)
      return "a command is required: " + commands + " (" + app.get_name() + " --help tells more)";
  }
  // "--module: At Most 1 required but received 2"
  const std::string atMost = ": At Most 1 required but received ";
  const size_t cut = what.find(atMost);
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && cut != std::string::npos)
    return what.substr(0, cut) + " is given " + what.substr(cut + atMost.size()) + " times; give it once";
  return what;
}

}  // namespace kdx::tools
