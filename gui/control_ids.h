// The identifiers of the main window: its pages, its 72 child controls (ids 90
// to 161) and the job kinds. The numbers are stable: tests and the command
// dispatcher use them, and each control carries its id as a property.
#pragma once

namespace oxa::gui {

enum class Page : int { archive = 0, extract = 1, settings = 2, info = 3 };

enum class Job : int { compress = 0, extract = 1, verify = 2, repair = 3, protect = 4 };

// The ids run without gaps from 90 to 161, each one above the previous. kControlCount depends on
// this.
enum class ControlId : int {
    titleLabel = 90,
    subtitleLabel = 91,
    sourceLabel = 92,
    sourceEdit = 93,
    sourceBrowseButton = 94,
    archiveLabel = 95,
    archiveEdit = 96,
    archiveOpenButton = 97,
    archiveSaveButton = 98,
    targetLabel = 99,
    targetEdit = 100,
    targetBrowseButton = 101,
    packSizeLabel = 102,
    packSizeCombo = 103,
    verifyCheck = 104,
    createButton = 105,
    extractButton = 106,
    verifyButton = 107,
    cancelButton = 108,
    statusLabel = 109,
    pathLabel = 110,
    progressBar = 111,
    factorCaption = 112,
    factorValue = 113,
    originalCaption = 114,
    originalValue = 115,
    archiveCaption = 116,
    archiveValue = 117,
    summaryLabel = 118,
    footerLabel = 119,
    helpButton = 120,
    methodLabel = 121,
    methodCombo = 122,
    hardwareNote = 123,
    dedupLabel = 124,
    uniqueLabel = 125,
    searchProfileLabel = 126,
    searchProfileCombo = 127,
    resultDetailsLabel = 128,
    internalPatternsCheck = 129,
    factorsCheck = 130,
    learningCheck = 131,
    contextAnsCheck = 132,
    lzSubstreamsCheck = 133,
    jpegDeflateCheck = 134,
    tensorCheck = 135,
    videoCheck = 136,
    textFieldsCheck = 137,
    pcmAudioCheck = 138,
    rasterCheck = 139,
    extendedTensorCheck = 140,
    tensorSearchCheck = 141,
    speedCheck = 142,
    skipArchivesCheck = 143,
    workFolderLabel = 144,
    workFolderEdit = 145,
    workFolderBrowseButton = 146,
    protectCheck = 147,
    repairButton = 148,
    protectButton = 149,
    archivePageButton = 150,
    extractPageButton = 151,
    settingsPageButton = 152,
    resourcePlanLabel = 153,
    gpuStatusLabel = 154,
    settingsHeading = 155,
    detailsButton = 156,
    encryptCheck = 157,
    infoTitle = 158,
    infoMakerLine = 159,
    infoText = 160,
    webPageButton = 161,
};

// kFirstControlId and kLastControlId must stay equal to titleLabel and webPageButton.
inline constexpr int kFirstControlId = 90;
inline constexpr int kLastControlId = 161;
// 161 − 90 + 1 = 72. The static_assert stops the build if the bounds no longer span 72 ids.
inline constexpr int kControlCount = kLastControlId - kFirstControlId + 1;
static_assert(kControlCount == 72);

// Gives the plain int that an id is stored and compared as outside the enum.
constexpr int toInt(ControlId id) { return static_cast<int>(id); }

}  // namespace oxa::gui
