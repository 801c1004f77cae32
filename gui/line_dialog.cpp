// SPDX-License-Identifier: MIT
// The Line... dialog on Qt Widgets.
#include "gui/line_dialog.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "gui/message_box.h"
#include "image/file_path.h"

namespace velmorin {
namespace {

// These are the keys shared by KeptLineSettings and KeepLineSettings in the program's default
// QSettings.
constexpr char kUrlKey[] = "line/url";
constexpr char kTokenFileKey[] = "line/tokenFile";
// The state is read again this often while the dialog is open.
constexpr int kStateIntervalMs = 1000;

QString ToQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// PathText turns a path into display text through TextOfPath and the local file-name encoding;
// PathOf reverses both steps, so a token path survives the trip through the edit field.
QString PathText(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(TextOfPath(path)));
}

std::filesystem::path PathOf(const QString& text) {
    return PathFromText(QFile::encodeName(text).toStdString());
}

}  // namespace

// A missing url key gives an empty address. An empty token-file entry leaves tokenFile as the
// default empty path rather than passing "" to PathFromText.
LineSettings KeptLineSettings() {
    const QSettings settings;
    LineSettings line;
    line.url = settings.value(QString::fromLatin1(kUrlKey)).toString().toStdString();
    const QString tokenFile = settings.value(QString::fromLatin1(kTokenFileKey)).toString();
    if (!tokenFile.isEmpty()) {
        line.tokenFile = PathOf(tokenFile);
    }
    return line;
}

void KeepLineSettings(const LineSettings& line) {
    QSettings settings;
    settings.setValue(QString::fromLatin1(kUrlKey), ToQString(line.url));
    settings.setValue(QString::fromLatin1(kTokenFileKey), PathText(line.tokenFile));
    // sync writes the values to storage now, so a KeptLineSettings call right after this one reads
    // them back.
    settings.sync();
}

// m_line is the line in use and is what ShowState reports on; the fields, by contrast, show the
// kept setting or the overrides, so the two can differ.
LineDialog::LineDialog(const LineOverrides& overrides, LineSettings line,
                       std::function<LineState()> state, std::filesystem::path historyPath,
                       bool editable, QWidget* parent)
    : QDialog(parent),
      m_state(std::move(state)),
      m_historyPath(std::move(historyPath)),
      m_line(std::move(line)) {
    setObjectName(QStringLiteral("LineDialog"));
    setWindowTitle(QStringLiteral("Line"));

    // The fields show the kept setting; the one in use may differ where the
    // command line or the environment says otherwise.
    const LineSettings kept = KeptLineSettings();
    // Each field takes its override when there is one, otherwise the kept value. For example, with
    // only VELMORIN_LINE set, the address comes from the environment and the token file comes from
    // QSettings.
    m_urlEdit = new QLineEdit(ToQString(overrides.url.value_or(kept.url)), this);
    m_urlEdit->setObjectName(QStringLiteral("m_urlEdit"));
    m_urlEdit->setPlaceholderText(QStringLiteral("no line: the history stays on this computer"));
    m_urlEdit->setMinimumWidth(320);
    m_tokenFileEdit = new QLineEdit(PathText(overrides.tokenFile.value_or(kept.tokenFile)), this);
    m_tokenFileEdit->setObjectName(QStringLiteral("m_tokenFileEdit"));
    m_browseButton = new QPushButton(QStringLiteral("&Browse..."), this);
    m_browseButton->setObjectName(QStringLiteral("m_browseButton"));
    auto* tokenRow = new QHBoxLayout;
    tokenRow->addWidget(m_tokenFileEdit, 1);
    tokenRow->addWidget(m_browseButton);
    auto* fields = new QFormLayout;
    fields->addRow(QStringLiteral("&Address:"), m_urlEdit);
    fields->addRow(QStringLiteral("&Token file:"), tokenRow);

    auto* note = new QLabel(this);
    note->setObjectName(QStringLiteral("m_noteText"));
    note->setWordWrap(true);
    // The override note takes priority: when both apply, the note about the stopped station is not
    // shown.
    if (overrides.Any()) {
        note->setText(QStringLiteral(
            "The command line or the environment (VELMORIN_LINE, VELMORIN_LINE_TOKEN_FILE) sets "
            "the line of this window."));
    } else if (!editable) {
        note->setText(QStringLiteral("The line can be changed when the station is stopped."));
    }
    note->setVisible(!note->text().isEmpty());
    // A field can be edited only while the dialog is editable and nothing overrides that field;
    // Browse follows the token field alone.
    m_urlEdit->setReadOnly(!editable || overrides.url.has_value());
    m_tokenFileEdit->setReadOnly(!editable || overrides.tokenFile.has_value());
    m_browseButton->setEnabled(!m_tokenFileEdit->isReadOnly());

    auto* stateGroup = new QGroupBox(QStringLiteral("State"), this);
    m_waitingText = new QLabel(stateGroup);
    m_waitingText->setObjectName(QStringLiteral("m_waitingText"));
    m_lastPushText = new QLabel(stateGroup);
    m_lastPushText->setObjectName(QStringLiteral("m_lastPushText"));
    m_lastPushText->setWordWrap(true);
    m_refusedText = new QLabel(stateGroup);
    m_refusedText->setObjectName(QStringLiteral("m_refusedText"));
    m_refusedText->setWordWrap(true);
    auto* stateLayout = new QFormLayout(stateGroup);
    stateLayout->addRow(QStringLiteral("Waiting:"), m_waitingText);
    stateLayout->addRow(QStringLiteral("Last push:"), m_lastPushText);
    stateLayout->addRow(m_refusedText);
    for (QLabel* label : findChildren<QLabel*>()) {
        // Answers and reasons come from the line: shown as they stand.
        label->setTextFormat(Qt::PlainText);
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addWidget(note);
    layout->addWidget(stateGroup);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &LineDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &LineDialog::reject);
    connect(m_browseButton, &QPushButton::clicked, this, &LineDialog::OnBrowse);
    // The timer is a child of the dialog, so it stops when the dialog goes. The direct ShowState
    // call fills the state labels at once instead of leaving them blank for the first second.
    auto* stateTimer = new QTimer(this);
    stateTimer->setInterval(kStateIntervalMs);
    connect(stateTimer, &QTimer::timeout, this, &LineDialog::ShowState);
    stateTimer->start();
    ShowState();
}

void LineDialog::accept() {
    LineSettings line;
    line.url = m_urlEdit->text().trimmed().toStdString();
    line.tokenFile = PathOf(m_tokenFileEdit->text().trimmed());
    // An empty problem means the address is acceptable. Otherwise the reason is shown and the
    // dialog stays open with its fields as typed.
    if (const std::string problem = LineAddressProblem(line.url); !problem.empty()) {
        QString text = ToQString(problem);
        // The problem text is known to be non-empty here, so its first character exists to be
        // capitalised for the message box.
        text[0] = text[0].toUpper();
        ShowModalMessageBox(this, text, windowTitle(), MessageIcon::Error);
        return;
    }
    // When both fields are read-only, nothing is written, so OK on a held or fully overridden
    // dialog leaves the settings as they were.
    if (!m_urlEdit->isReadOnly() || !m_tokenFileEdit->isReadOnly()) {
        // What the command line sets is not kept: the kept field stays.
        const LineSettings kept = KeptLineSettings();
        // A read-only field writes back its kept value, so an address from the command line never
        // replaces the user's kept one.
        KeepLineSettings({m_urlEdit->isReadOnly() ? kept.url : line.url,
                          m_tokenFileEdit->isReadOnly() ? kept.tokenFile : line.tokenFile});
    }
    QDialog::accept();
}

void LineDialog::OnBrowse() {
    QFileDialog chooser(this, QStringLiteral("Token file"));
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    // Only an existing file can be chosen; cancelling leaves the field as it was.
    chooser.setFileMode(QFileDialog::ExistingFile);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) {
        return;
    }
    m_tokenFileEdit->setText(chooser.selectedFiles().front());
}

void LineDialog::ShowState() {
    // With no line in use, m_state is not called and the refused line is hidden.
    if (!m_line.Enabled()) {
        m_waitingText->setText(QStringLiteral("No line is set: the history stays here"));
        m_lastPushText->setText(QStringLiteral("none"));
        m_refusedText->setVisible(false);
        return;
    }
    // The state is described for m_line, not for the fields, so an edited address is not reflected
    // here while the dialog is open.
    const LineStateTexts texts = DescribeLineState(m_state(), m_line.url, m_historyPath);
    m_waitingText->setText(ToQString(texts.waiting));
    m_lastPushText->setText(ToQString(texts.lastPush));
    m_refusedText->setText(ToQString(texts.refused));
    // The refused line shows only when the description gives a reason.
    m_refusedText->setVisible(!texts.refused.empty());
}

}  // namespace velmorin
