// The licence view's event handler: it ignores every event and leaves the
// browser's own context menu.
#pragma once
#include "ui/browser/CWebBrowserExUI.h"

class CWebBrowserEventHandlerEx : public qel::ui::CWebBrowserEventHandler {};
