// The desktop size an RDP connection asks for: a width and a height typed in, or one of
// seven preset sizes chosen with a slider that also follows the typed size. The record
// takes a size only when RDP allows both sides; otherwise it keeps its size and the field
// at fault is marked in red.
#pragma once

#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewResolution : public ServerViewGenericDetailController {
public:
    static constexpr int kPresetCount = 7;
    static constexpr int kPresetWidths[kPresetCount] = {960, 1024, 1280, 1280, 1440, 1680, 1920};
    static constexpr int kPresetHeights[kPresetCount] = {480, 768, 800, 1024, 900, 1050, 1200};

    ServerViewResolution();
    ~ServerViewResolution() override;

    std::string getUniqueID() const override { return "SVResolution"; }
    void loadView() override;
    void updateViewFromServer() override;
    void updateServerFromView() override;

    int numberOfRows(TableView&, int) override { return 3; }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    std::string titleForFooter(TableView&, int) override;
    bool shouldHighlightRow(TableView&, const IndexPath&) override { return false; }

    void textFieldDidEndEditing(TextField& field) override;

    // The slider moved: both fields take the preset under it.
    void sliderChanged();
    // The slider takes the preset that best holds the typed size.
    void updateSliderFromTextBoxes();
    // The preset position for a width and a height: the smallest preset area not below
    // theirs, the largest when theirs is above all.
    static int presetForSize(long long width, long long height);

    TextField& widthTextField() { return *widthTextField_; }
    TextField& heightTextField() { return *heightTextField_; }
    Slider& resSlider() { return *resSlider_; }
    // Whether a field is marked as holding a size RDP does not allow.
    bool isMarked(const TextField& field) const;

private:
    // Marks each field whose value RDP does not allow; true when both are allowed.
    bool markFields();
    std::shared_ptr<TextField> widthTextField_, heightTextField_;
    std::shared_ptr<Slider> resSlider_;
};

}  // namespace ql
