// SPDX-License-Identifier: MIT
// The download dialog on Qt Widgets.
#include "gui/download_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QStandardPaths>

#include "gui/dialog_units.h"
#include "gui/pictures.h"
#include "ui_download_dialog.h"

namespace velmorin {
namespace {

// Columns of the update list: heading and initial width in pixels.
constexpr std::pair<const char*, int> kColumns[] = {
    {"Type", 70}, {"File name", 135}, {"Ver", 50}, {"Updated", 70}, {"URL", 300}, {"Note", 100}};

// The one filter of the save chooser: its text shown once, its pattern *.bin.
constexpr char kUpdateFileFilter[] = "Kestrion Update File(*.bin)";

QString FileNameText(const std::string& name) {
    return QFile::decodeName(QByteArray::fromStdString(name));
}

}  // namespace

// The flow is built with this dialog as its view while m_ui still has no widgets (m_ui is declared
// first, so it exists but is empty); only the body's last line, m_flow.Start(), hands control to
// the flow, once the widgets, the columns, both handlers and the signal connections are in place.
DownloadDialog::DownloadDialog(QWidget* parent, CatalogueContents contents,
                               DownloadFlow::DeliverPath deliverPath)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::DownloadDialog>()),
      m_flow(static_cast<DownloadView&>(*this), std::move(contents), std::move(deliverPath)) {
    m_ui->setupUi(this);
    // Captions and addresses come from the catalogue: shown as they stand.
    for (QLabel* label : findChildren<QLabel*>()) {
        // This reaches only the labels that setupUi has made so far; a label added later would
        // keep Qt's automatic text format.
        label->setTextFormat(Qt::PlainText);
    }
    ApplyDialogUnits(*this);
    // This is the default save chooser; tests swap it through SetSaveChooser, and ChooseSaveFile
    // always calls whichever one is set.
    m_chooseSaveFile = [this](const QString& proposed) -> std::optional<QString> {
        // The chooser opens on the proposed target: the row's plain name in
        // the Downloads folder (or the folder chosen last), never a folder
        // of the catalogue's choosing.
        QFileDialog chooser(this, QString(), QString(), QString::fromLatin1(kUpdateFileFilter));
        chooser.setAcceptMode(QFileDialog::AcceptSave);
        chooser.setDefaultSuffix(QStringLiteral("bin"));
        if (!proposed.isEmpty()) {
            chooser.selectFile(proposed);
        }
        // A cancelled chooser, or one that returns no file, gives nullopt, and ChooseSaveFile
        // passes that on as nothing chosen.
        if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        return chooser.selectedFiles().front();
    };
    // The download flow's boxes carry no icon.
    m_messageBox = [this](const QString& text) {
        QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok,
                        this);
        // The text can carry catalogue names and addresses, so it is shown as typed and never read
        // as rich text.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };

    // Without a parent the dialog keeps the application's default icon.
    if (parent != nullptr) {
        setWindowIcon(parent->windowIcon());
    }
    m_ui->m_picture->setPixmap(
        RenderPicture(QStringLiteral(":/velmorin/charger.svg"), m_ui->m_picture->size()));
    m_ui->m_statusLabel->hide();
    m_ui->m_releaseNotesLink->SetUp();

    QStringList headings;
    for (const auto& [heading, width] : kColumns) {
        headings << QString::fromLatin1(heading);
    }
    m_ui->m_updateList->setHeaderLabels(headings);
    // Each heading gets its width from the same table entry: for example, column 4, "URL", starts
    // at 300 pixels.
    for (int column = 0; column < static_cast<int>(std::size(kColumns)); ++column) {
        m_ui->m_updateList->header()->resizeSection(column, kColumns[column].second);
    }
    connect(m_ui->m_updateList, &QTreeWidget::itemSelectionChanged, this,
            [this] { m_flow.OnItemChanged(); });
    connect(m_ui->m_browseButton, &QPushButton::clicked, this, [this] { m_flow.OnBrowse(); });
    connect(m_ui->m_downloadButton, &QPushButton::clicked, this, [this] { m_flow.OnDownload(); });
    connect(m_ui->m_exitButton, &QPushButton::clicked, this, &QDialog::reject);
    m_flow.Start();
}

DownloadDialog::~DownloadDialog() = default;

// The list is rebuilt from scratch on every call. Each item is created with the list as its
// parent, so the list owns it and clear() frees it. A row with fewer texts than there are headings
// leaves its last columns blank.
void DownloadDialog::SetRows(const std::vector<std::vector<std::string>>& rows) {
    m_ui->m_updateList->clear();
    for (const auto& texts : rows) {
        auto* row = new QTreeWidgetItem(m_ui->m_updateList);
        for (std::size_t column = 0; column < texts.size(); ++column) {
            row->setText(static_cast<int>(column), QString::fromStdString(texts[column]));
        }
    }
}

void DownloadDialog::SelectRow(int row) {
    m_ui->m_updateList->setCurrentItem(m_ui->m_updateList->topLevelItem(row));
}

// The result is -1 when nothing is selected; otherwise it is the top-level index of the first
// selected item, the same numbering that SelectRow and SetRows use.
int DownloadDialog::SelectedRow() {
    const auto selected = m_ui->m_updateList->selectedItems();
    return selected.isEmpty() ? -1 : m_ui->m_updateList->indexOfTopLevelItem(selected.front());
}

// The text goes to the flow as bytes in the local file-name encoding, the inverse of FileNameText,
// so a path that is shown and then read back is unchanged.
std::string DownloadDialog::SaveAsText() {
    return QFile::encodeName(m_ui->m_saveAsEdit->text()).toStdString();
}

void DownloadDialog::SetSaveAsText(const std::string& text) {
    m_ui->m_saveAsEdit->setText(FileNameText(text));
}

// With a caption, the link is hidden while its text changes and is shown again at the end. Without
// one, the previous caption stays and only the address is replaced.
void DownloadDialog::ShowReleaseLink(const std::optional<std::string>& caption,
                                     const std::string& address) {
    auto& link = *m_ui->m_releaseNotesLink;
    if (caption) {
        link.hide();
        link.setText(QString::fromStdString(*caption));
    }
    link.SetUrl(QString::fromStdString(address));
    link.DisableUnderline();
    link.show();
}

void DownloadDialog::EnableDownloadButton(bool enabled) {
    m_ui->m_downloadButton->setEnabled(enabled);
}

void DownloadDialog::ShowStatus(bool visible) {
    m_ui->m_statusLabel->setVisible(visible);
}

void DownloadDialog::SetStatusText(const std::string& text) {
    m_ui->m_statusLabel->setText(QString::fromStdString(text));
}

// The flow's work runs on this thread, so pending events are handled here to let the status text
// and the list repaint between its steps.
void DownloadDialog::Refresh() {
    QCoreApplication::processEvents();
}

std::string DownloadDialog::DownloadsFolder() {
    // XDG's download folder: the session's variable when it names one, else
    // the user's user-dirs.dirs, else ~/Downloads.
    const QString variable = qEnvironmentVariable("XDG_DOWNLOAD_DIR");
    // The variable is used only when it holds an absolute path; a relative one such as "Downloads"
    // falls back to Qt's location. cleanPath then strips trailing separators and ".." parts.
    const QString folder = !variable.isEmpty() && QDir::isAbsolutePath(variable)
                               ? variable
                               : QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return QFile::encodeName(QDir::cleanPath(folder)).toStdString();
}

std::optional<std::string> DownloadDialog::ChooseSaveFile(const std::string& proposedTarget) {
    const auto chosen = m_chooseSaveFile(FileNameText(proposedTarget));
    if (!chosen) {
        return std::nullopt;
    }
    return QFile::encodeName(*chosen).toStdString();
}

void DownloadDialog::ShowMessageBox(std::string_view text) {
    // The view text is UTF-8 and need not end in a terminator, so its length is passed explicitly.
    m_messageBox(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void DownloadDialog::Accept() {
    accept();
}

}  // namespace velmorin
