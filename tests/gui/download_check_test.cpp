// SPDX-License-Identifier: MIT
// The window's download on the offscreen platform: the downloaded bytes are
// checked before they replace the file at the chosen path, and the main
// window's path box and file information show the verdict.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "gui/download_dialog.h"
#include "gui/main_dialog.h"
#include "image/file_info_display.h"
#include "image/update_sealer.h"
#include "online/catalogue.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "ui_download_dialog.h"
#include "ui_main_dialog.h"

namespace velmorin {

// A Qt test object whose private slots QTEST_MAIN runs in turn; the `_data` slot supplies the rows
// that the slot of the same name, without the suffix, reads through QFETCH.
class DownloadCheckTest : public QObject {
    Q_OBJECT

private:
    // Builds a whole sealed update file of 512 bytes of 0x5A with the type the catalogue below
    // lists, returned as a string so it can be compared byte for byte with what is served and what
    // lands on disk.
    static std::string Sealed(const char* version) {
        UpdateHeader fields;
        fields.version = version;
        fields.type = "1010B";
        fields.modelCode = 0x2A;
        const auto file =
            SealUpdateFile(fields, std::vector<std::uint8_t>(512, 0x5A), SealedForm::WholeFile);
        return std::string(file.begin(), file.end());
    }

    static std::string ReadText(const std::filesystem::path& path) {
        const auto bytes = testing::ReadBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }

private slots:
    // Each row gives the bytes served, the expected path box, and which of version or file message
    // shows. An empty version or an empty message means that label is not expected to show.
    void downloadIsCheckedBeforeItReplaces_data() {
        QTest::addColumn<QByteArray>("served");
        QTest::addColumn<QString>("pathBox");
        QTest::addColumn<QString>("version");      // shown for an accepted file
        QTest::addColumn<QString>("fileMessage");  // shown for a rejected one
        QTest::addColumn<bool>("replaced");
        const std::string newer = Sealed("V2.00");
        QTest::newRow("accepted file")
            << QByteArray(newer.data(), static_cast<int>(newer.size())) << QStringLiteral("abc.bin")
            << QStringLiteral("V2.00") << QString() << true;
        QTest::newRow("web page") << QByteArray("<html>Not found</html>")
                                  << QStringLiteral("abc.bin.rejected") << QString()
                                  << QStringLiteral("File format error!") << false;
        // One byte more than kMaxUpdateFileSize, the smallest download that the size check must
        // refuse.
        QTest::newRow("file too big") << QByteArray(static_cast<int>(kMaxUpdateFileSize) + 1, 'x')
                                      << QStringLiteral("abc.bin.rejected") << QString()
                                      << QStringLiteral("The file is big!") << false;
    }

    void downloadIsCheckedBeforeItReplaces() {
        QFETCH(QByteArray, served);
        QFETCH(QString, pathBox);
        QFETCH(QString, version);
        QFETCH(QString, fileMessage);
        QFETCH(bool, replaced);

        const testing::TempDirectory directory;
        const testing::ScopedEnvironment devices("VELMORIN_VIRTUAL_DEVICES",
                                                 directory.Path().string());
        testing::HttpServer server;
        // The catalogue names one file, abc, of type 1010B, at the address this server serves.
        server.Serve("/files/abc.bin", served.toStdString());
        server.Serve(std::string(kCatalogueAddressPath),
                     "[File List]\nCountEx=1\nType0=1010B\nFileName0=abc\nURL0=http://" +
                         server.Host() + "/files/abc.bin\n");
        const testing::ScopedEnvironment update("VELMORIN_UPDATE_SERVER", server.Host());
        // The fallback points at the host the test server offers as refusing, so only the local
        // server can answer.
        const testing::ScopedEnvironment fallback("VELMORIN_FALLBACK_SERVER",
                                                  testing::HttpServer::RefusingHost());
        // The download folder is the temporary directory, so the proposed path is that directory
        // plus abc.bin, which the path box check expects.
        const testing::ScopedEnvironment downloads("XDG_DOWNLOAD_DIR", directory.Path().string());
        // A good file is on disk under the name the download proposes.
        const std::string good = Sealed("V1.02");
        // A valid file already sits at the target, so the checks below can tell whether the
        // download replaced it or left it untouched.
        testing::WriteBytes(directory.Path() / "abc.bin",
                            std::vector<std::uint8_t>(good.begin(), good.end()));

        MainDialog window;
        QStringList boxes;
        // Runs just before the download dialog opens. It collects message boxes into `boxes`
        // instead of showing them. The zero-delay timer fires once the dialog's event loop runs:
        // it clicks Download, and rejects the dialog if it is still open, so the run always goes
        // on.
        window.SetBeforeDownloadDialog([&](DownloadDialog& dialog) {
            dialog.SetMessageBoxHandler([&](const QString& text) { boxes << text; });
            QTimer::singleShot(0, &dialog, [&dialog] {
                dialog.Controls().m_downloadButton->click();
                if (dialog.isVisible()) {
                    dialog.reject();  // a failed download leaves it open
                }
            });
        });
        window.Controls().m_downloadButton->click();

        auto& ui = window.Controls();
        QCOMPARE(ui.m_pathEdit->text(),
                 QString::fromStdString((directory.Path() / pathBox.toStdString()).string()));
        QCOMPARE(ui.m_versionText->text(), version);
        // The file message is hidden exactly when the row expects none.
        QCOMPARE(ui.m_fileMessage->isHidden(), fileMessage.isEmpty());
        if (!fileMessage.isEmpty()) {
            QCOMPARE(ui.m_fileMessage->text(), fileMessage);
        }
        const std::string onDisk = ReadText(directory.Path() / "abc.bin");
        // Only one of these can hold, because every served body here differs from the good file.
        QCOMPARE(onDisk == served.toStdString(), replaced);
        QCOMPARE(onDisk == good, !replaced);
        if (!replaced) {
            // A rejection shows one box, naming the reason, the untouched file and where the bytes
            // went.
            QCOMPARE(boxes.size(), 1);
            const QString folder = QString::fromStdString(directory.Path().string());
            QCOMPARE(boxes[0],
                     QStringLiteral("The downloaded file is rejected: %1\n%2/abc.bin is left as "
                                    "it was; the downloaded bytes are kept in %2/abc.bin.rejected.")
                         .arg(fileMessage, folder));
            // The rejected bytes are kept whole beside the target under the `.rejected` suffix.
            QCOMPARE(ReadText(directory.Path() / "abc.bin.rejected"), served.toStdString());
        }
    }
};

}  // namespace velmorin

// The moc include after it is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(velmorin::DownloadCheckTest)
#include "download_check_test.moc"
