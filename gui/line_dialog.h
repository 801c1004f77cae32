// SPDX-License-Identifier: MIT
// The station window's Line... dialog: the production line's address and
// the file holding this station's token, kept for the user in QSettings,
// and the line's state as the sender left it (lines waiting, the last push
// and its answer), refreshed while the dialog is open. A setting that the
// command line or the environment gives is shown as such, not edited.
#pragma once

#include <QDialog>
#include <filesystem>
#include <functional>

#include "session/line_sender.h"
#include "session/window_line.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmorin {

// The setting kept for the user ("line/url", "line/tokenFile" in the
// program's QSettings); empty when none is.
LineSettings KeptLineSettings();
void KeepLineSettings(const LineSettings& line);

class LineDialog : public QDialog {
    Q_OBJECT

public:
    // `overrides`: what the command line and the environment set; `line`:
    // the line in use; `state` gives its state as the sender has it;
    // `historyPath`: the history whose waiting lines are counted.
    // `editable`: false while a station is on (the setting is held).
    LineDialog(const LineOverrides& overrides, LineSettings line, std::function<LineState()> state,
               std::filesystem::path historyPath, bool editable, QWidget* parent = nullptr);

    // OK: an address that is no line's is refused with its reason; else the
    // setting is kept.
    void accept() override;

private slots:
    void OnBrowse();
    void ShowState();

private:
    std::function<LineState()> m_state;
    std::filesystem::path m_historyPath;
    LineSettings m_line;
    QLineEdit* m_urlEdit;
    QLineEdit* m_tokenFileEdit;
    QPushButton* m_browseButton;
    QLabel* m_waitingText;
    QLabel* m_lastPushText;
    QLabel* m_refusedText;
};

}  // namespace velmorin
