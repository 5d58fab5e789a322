// The built-in help: named topics, each an ordered list of pages (title, text, at most one
// picture), read from the content file of the user's language. The manager reads the file
// once, fills in the texts' placeholders, and hands out one viewer per topic.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/SettingsServices.h"
#include "platform/Value.h"

namespace ql {

class HelpViewContainer;
class TabBarController;
class NavigationController;

// The folder of the help's content files: <resources>/help.
std::string helpResourceDir();

// Reads a property list of the help for a language: <dir>/<language>.lproj/<fileName>.
// When the language has none, logs `fallbackLogFormat` (its %@ is the language) and reads
// the default (English) copy. A file that cannot be read even then gives nullopt and a log
// line.
std::optional<Value> loadHelpResource(const std::string& fileName, const std::string& language,
                                      const std::string& fallbackLogFormat, const std::string& dir = "");

// The root tab bar of the application's key window, and the navigation controller of its
// selected tab; null when there is none.
TabBarController* rootTabBarController();
NavigationController* selectedTabNavigationController();

class HelpContentManager : public HelpManager {
public:
    static constexpr const char* kContentFile = "HelpContent.plist";
    static constexpr const char* kPictureNameFormat = "help-%@-%d.png";

    // The manager of the user's first preferred language; the content is read on the
    // first request.
    HelpContentManager();
    // A manager of the given language and content folder (tests).
    HelpContentManager(std::string language, std::string dir);
    ~HelpContentManager() override;

    // The topic's viewer, its last page leading to `doneViewController` (nullptr: Done).
    // Every call for one key gives the same viewer. A key the content does not hold gives a
    // viewer of one page that says the help is not available.
    std::shared_ptr<ViewController> helpViewContainerForKey(const std::string& key,
                                                            ViewController* doneViewController) override;
    // Pushes the topic's viewer, animated, on the selected tab's navigation controller.
    bool showHelpPageForKey(const std::string& key) override;

    // Whether the content holds the topic (reads the content if not done yet).
    bool hasTopic(const std::string& key);
    std::vector<std::string> topicKeys();
    // The pages of a topic as prepared (placeholders but "GMAILID" filled in).
    Value::Array pagesForTopic(const std::string& key);

    // Fills in the placeholders of a page text: "IOSDEVICE" with the kind of device,
    // "GMAILID" with the account's user name (or "your Gmail ID" without one).
    static std::string fillDevice(const std::string& text);
    static std::string fillAccount(const std::string& text);

private:
    void load();

    std::string language_;
    std::string dir_;
    bool loaded_ = false;
    std::map<std::string, Value::Array> topics_;
    // helpViewDictionary: one viewer per key asked for.
    std::map<std::string, std::shared_ptr<HelpViewContainer>> helpViewDictionary_;
};

}  // namespace ql
