// The product web service's pages for the installer's embedded views:
// a banner and a licence page, and pages that exercise the page bridge and
// what a page may not do. Every page reports what it saw by requesting
// /web/record?...; the request log keeps those requests for the test.
//
//   /web/banner.html         the banner: ZXAppInvoke(text) records "invoke"
//                            with the text it got
//   /web/banner-image.html   a banner whose image fails to load
//   /web/license.html        the licence text with "license" and "privacy" anchors
//   /web/bridge.html         calls window.external.ZXClientFunction with a
//                            table of requests (the url of the valid one is
//                            the query parameter "open") and records each reply
//   /web/escape.html         tries window.open, a download and a file: navigation
//   /web/opened.html         what window.open asks for
//   /web/file.bin            an attachment (a download)
//   /web/record              204
#pragma once

#include "tools/vendor-sim/Service.h"

namespace vsim {

// Answers a /web/ request; false for any other path.
bool AnswerProdWebPage(Exchange& ex);

}  // namespace vsim
