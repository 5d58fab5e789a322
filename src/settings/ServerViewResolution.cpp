/*
 * A desktop size is edited through two number fields and a preset slider that follow each other.
 * Moving the slider writes a preset's sides into the fields; finishing an edit moves the slider to
 * a matching preset but leaves the typed numbers alone. The fields are what gets stored:
 * updateServerFromView reads them and never the slider. A side that RDP does not accept is shown
 * in the marking colour, and then neither side is stored.
 */
#include "settings/ServerViewResolution.h"

#include <cstdio>

#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "session/rdp/RDPSettings.h"
#include "settings/ServerViewAddress.h"

namespace ql {

namespace {

bool isTablet() { return Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad; }

// Below this table width the tablet's long slider would cover the row's title.
constexpr double kTabletLayoutMinWidth = 600;

const Color kMarkedColor = ServerViewAddress::kMarkedTextColor;
const Color kFieldColor = Color::darkGray();

// Reading gives a 64-bit value, so an overlong entry can be judged before anything is narrowed to
// int.
long long fieldValue(const TextField& field) { return leadingInteger(field.text()); }

}  // namespace

ServerViewResolution::ServerViewResolution() {
    widthTextField_ = makeTextField();
    widthTextField_->setPlaceholder("Width");
    heightTextField_ = makeTextField();
    heightTextField_->setPlaceholder("Height");
    for (auto* f : {widthTextField_.get(), heightTextField_.get()}) {
        f->setDelegate(this);
        f->setKeyboardType(KeyboardType::NumberPad);
    }
    resSlider_ = std::make_shared<Slider>();
    resSlider_->setContinuous(false);
    resSlider_->setMinimumValue(0);
    // Slider positions are indexes into the preset tables, so the last one is the count less one.
    resSlider_->setMaximumValue(kPresetCount - 1);
    resSlider_->setValue(0);
    // Listening to touch down, drag and release lets the fields follow the thumb during a drag.
    // Setting the value from code is not a touch, so updateSliderFromTextBoxes does not overwrite
    // the typed numbers.
    resSlider_->addTarget(kControlEventTouchDown | kControlEventTouchDragInside | kControlEventTouchUpInside,
                          [this](Control&, unsigned) { sliderChanged(); });
}

ServerViewResolution::~ServerViewResolution() {
    widthTextField_->setDelegate(nullptr);
    heightTextField_->setDelegate(nullptr);
    resSlider_->removeAllTargets();
}

void ServerViewResolution::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L("Resolution"));
}

// Picks the preset with the smallest area that still covers the given one. For 800 by 600 the area
// is 480000, so a preset of 307200 is passed over. Only areas are compared, not the shape; of
// equal areas the first wins. When no preset is large enough the last position is returned.
int ServerViewResolution::presetForSize(long long width, long long height) {
    // The leading integers saturate, so the product is bounded before it is formed.
    auto clampSide = [](long long v) { return v < 0 ? 0 : v > (1LL << 31) ? (1LL << 31) : v; };
    // With each side held to at most 2^31 the product is at most 2^62, which fits a signed 64-bit
    // value. A negative side counts as 0.
    long long area = clampSide(width) * clampSide(height);
    int best = -1;
    for (int i = 0; i < kPresetCount; ++i) {
        long long presetArea = (long long)kPresetWidths[i] * kPresetHeights[i];
        if (presetArea >= area && (best < 0 || presetArea < (long long)kPresetWidths[best] * kPresetHeights[best]))
            best = i;
    }
    return best < 0 ? kPresetCount - 1 : best;
}

void ServerViewResolution::sliderChanged() {
    int k = int(resSlider_->value());  // truncated: 3.9 is position 3
    // The index is kept within the preset tables before it is used to read them.
    if (k < 0) k = 0;
    if (k >= kPresetCount) k = kPresetCount - 1;
    widthTextField_->setText(std::to_string(kPresetWidths[k]));
    heightTextField_->setText(std::to_string(kPresetHeights[k]));
    // The new numbers may replace a refused entry, so the colours are worked out again.
    markFields();
}

void ServerViewResolution::updateSliderFromTextBoxes() {
    resSlider_->setValue(presetForSize(fieldValue(*widthTextField_), fieldValue(*heightTextField_)));
}

bool ServerViewResolution::isMarked(const TextField& field) const { return field.textColor() == kMarkedColor; }

// Both sides are tested before either result is used, so two bad sides are both marked in one
// call.
bool ServerViewResolution::markFields() {
    bool widthOk = rdp::isAcceptedDesktopSide(fieldValue(*widthTextField_));
    bool heightOk = rdp::isAcceptedDesktopSide(fieldValue(*heightTextField_));
    widthTextField_->setTextColor(widthOk ? kFieldColor : kMarkedColor);
    heightTextField_->setTextColor(heightOk ? kFieldColor : kMarkedColor);
    return widthOk && heightOk;
}

void ServerViewResolution::updateViewFromServer() {
    if (si_) {
        widthTextField_->setText(std::to_string(si_->screenWidth()));
        heightTextField_->setText(std::to_string(si_->screenHeight()));
        // The record's own size is what it is (a new record has none yet): no mark.
        widthTextField_->setTextColor(kFieldColor);
        heightTextField_->setTextColor(kFieldColor);
        // The slider is derived from the fields, so it comes after their texts are set.
        updateSliderFromTextBoxes();
    }
    ServerViewGenericDetailController::updateViewFromServer();
}

void ServerViewResolution::updateServerFromView() {
    if (!si_) return;
    long long w = fieldValue(*widthTextField_), h = fieldValue(*heightTextField_);
    // An unchanged size skips the check. A new record still at 0 by 0 is therefore not marked just
    // because its screen was opened and left.
    if (w == si_->screenWidth() && h == si_->screenHeight()) return ServerViewGenericDetailController::updateServerFromView();
    // A size RDP does not allow would be changed behind the user's back when connecting:
    // the record keeps the size it has.
    if (markFields()) {
        // Width and height are stored as a pair: 1024 with a refused height leaves the old width
        // in the record too.
        si_->setScreenWidth(int(w));
        si_->setScreenHeight(int(h));
    }
    ServerViewGenericDetailController::updateServerFromView();
}

void ServerViewResolution::textFieldDidEndEditing(TextField&) {
    updateSliderFromTextBoxes();
    markFields();
}

std::string ServerViewResolution::titleForFooter(TableView&, int) {
    return L("CHOOSE_A_PRESET_OR_CUSTOMIZE_BY_TAPPING_THE_WIDTH_AND_HEIGHT_FIELDS");
}

TableViewCellRef ServerViewResolution::cellForRow(TableView&, const IndexPath& ip) {
    auto cell = dequeueCell(TableViewCellStyle::Default);
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    // A reused cell may still hold another row's control.
    for (auto* v : {static_cast<View*>(widthTextField_.get()), static_cast<View*>(heightTextField_.get()),
                    static_cast<View*>(resSlider_.get())})
        if (v->superview() == &cell->contentView()) v->removeFromSuperview();
    switch (ip.row) {
        case 0:
            cell->textLabel()->setText("Width");
            addFieldToCell(*cell, widthTextField_);
            break;
        case 1:
            cell->textLabel()->setText("Height");
            addFieldToCell(*cell, heightTextField_);
            break;
        default: {
            cell->textLabel()->setText("Preset");
            double width = myTableView_ ? myTableView_->bounds().width() : cell->bounds().width();
            Rect cf = cell->frame();
            // The cell takes the table's width before the content width is read, because the
            // slider's position is counted from the right edge.
            cell->setFrame({cf.x(), cf.y(), width, cf.height()});
            double contentWidth = cell->contentView().bounds().width();
            bool tablet = isTablet() && width >= kTabletLayoutMinWidth;
            double sliderWidth = tablet ? 540 : 160;
            // On a content width of 320 the short slider starts at 320 - 17 - 180 = 123 and ends
            // at 283. On 768 the long one starts at 768 - 53 - 560 = 155 and ends at 695. The long
            // layout at 320 would start at -293, which is why a narrow tablet table gets the short
            // one.
            double x = contentWidth - (tablet ? 53 : 17) - (tablet ? 560 : 180);
            double y = leadingInteger(Application::shared().systemVersion()) < 7 ? 7 : 2;
            resSlider_->setFrame({x, y, sliderWidth, 30});
            // A flexible left margin keeps the slider's distance from the right edge when the
            // cell's width changes later.
            resSlider_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin);
            cell->contentView().addSubview(resSlider_);
            break;
        }
    }
    return cell;
}

}  // namespace ql
