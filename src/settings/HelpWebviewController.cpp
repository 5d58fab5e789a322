#include "settings/HelpWebviewController.h"

#include "catalogue/ServerInfo.h"
#include "platform/Strings.h"
#include "platform/UserDefaults.h"
#include "platform/ui/UI.h"

namespace ql {

namespace {

bool isHttps(const std::string& url) {
    return url.size() > 8 && (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
}

// Section keys are short words of letters, digits and dashes.
bool isSectionKey(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace

std::string HelpWebviewController::urlForSection(const std::string& section) {
    std::string base = UserDefaults::standard().stringForKey(kHelpURLKey);
    if (!isHttps(base)) base = ServerInfo::getFullURL();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/help/index?sec=" + (isSectionKey(section) ? section : "main");
}

bool HelpWebviewController::openSection(const std::string& section) { return openWebPage(urlForSection(section)); }

bool openWebPage(const std::string& url) {
    if (isHttps(url) && Application::shared().openURL(url)) return true;
    AlertView::make(L("COULD_NOT_OPEN_BROWSER"), formatString(L("OPEN_THIS_ADDRESS_IN_YOUR_BROWSER"), {url}), nullptr,
                    L("OK"))
        ->show();
    return false;
}

}  // namespace ql
