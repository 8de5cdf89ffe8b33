// Windows command-line texts: splitting into arguments and quoting single
// arguments so that splitting gives them back. Pure functions, no I/O.
//
// Argument rules (as the Microsoft C runtime splits argv):
// - blanks (space, tab) outside double quotes separate arguments; any other
//   character, newlines included, is part of an argument;
// - a double quote toggles quoting and is dropped;
// - 2n backslashes before a double quote give n backslashes, and the quote
//   toggles; 2n+1 backslashes before a double quote give n backslashes and a
//   literal quote; backslashes anywhere else are literal;
// - inside a quoted part, "" gives one literal quote and quoting goes on;
// - "" on its own is an empty argument; text ending inside quotes ends the
//   last argument.
//
// Program-name rule (the first token of a full command line): a leading
// double quote starts a name that runs to the next double quote (or the
// end); otherwise the name runs to the next blank. Backslashes are never
// escapes there. The arguments begin right after the name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Splits argument text (a command line without its program name).
std::vector<std::string> SplitArguments(std::string_view text);

// Splits a full command line: element 0 is the program name by the
// program-name rule, the rest are arguments. Leading blanks are skipped; an
// empty or all-blank text gives no elements.
std::vector<std::string> SplitCommandLine(std::string_view text);

// Quotes one argument so that SplitArguments gives exactly it back: returned
// unchanged when it is non-empty and has no blank or double quote, else
// wrapped in double quotes with quotes and the backslashes before them
// escaped.
std::string QuoteArgument(std::string_view arg);

// The quoted arguments joined by single spaces.
std::string JoinArguments(const std::vector<std::string>& args);

}  // namespace qel
