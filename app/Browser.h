// Opening web pages in the user's browser. Only http and https URLs are
// ever opened; the browser runs as the user QEL acts for.
#pragma once

#include <string>
#include <string_view>

// The preferred installed browser: the first of "google-chrome",
// "chromium", "firefox" and "opera" found on PATH (there is no Safari on
// this platform). Empty when none is installed.
std::string FindPreferredBrowser();

// Opens url with the preferred browser, else with the desktop's default
// handler (xdg-open). A URL that is not http(s), or that holds a control
// character, is never opened: false and one log line; blanks around it are
// dropped. With record, the opening time and the shell's result go into the
// tracking record ("installpageopentime", "installpageopencode"). True when
// the browser or handler started.
bool OpenUrlInBrowser(const std::string& url, bool record);

// Whether OpenUrlInBrowser would open url at all.
bool IsOpenableUrl(std::string_view url);
