#include "Platform/Qt/QtUpdateWindows.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <memory>

namespace murmurline {
namespace {

QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The feed's texts (versions, and whatever an error repeats of it) come from the network:
// shown as they are, never read as markup, and no link in them opens.
QLabel* plainLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    return label;
}

QString megabytes(std::uint64_t bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

// A marked, non-modal dialog with an icon, a bold heading and a sentence under it; the
// buttons go below.
QDialog* markedDialog(const QString& heading, const QString& body, QStyle::StandardPixmap icon,
                      QVBoxLayout*& textColumn) {
    auto* dialog = new QDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QtUpdateWindows::windowTitle);
    dialog->setProperty(UpdateWindowPresenter::markProperty,
                        qText(UpdateWindowPresenter::windowMark));
    dialog->setMinimumWidth(420);

    auto* row = new QHBoxLayout();
    auto* iconLabel = new QLabel();
    iconLabel->setPixmap(dialog->style()->standardIcon(icon).pixmap(48, 48));
    iconLabel->setAlignment(Qt::AlignTop);
    row->addWidget(iconLabel);

    textColumn = new QVBoxLayout();
    auto* headingLabel = plainLabel(heading);
    QFont bold = headingLabel->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    headingLabel->setFont(bold);
    headingLabel->setWordWrap(true);
    textColumn->addWidget(headingLabel);
    auto* bodyLabel = plainLabel(body);
    bodyLabel->setWordWrap(true);
    textColumn->addWidget(bodyLabel);
    row->addLayout(textColumn, 1);

    auto* outer = new QVBoxLayout(dialog);
    outer->addLayout(row);
    return dialog;
}

void present(QDialog* dialog) {
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace

QtUpdateWindows::QtUpdateWindows() = default;

QtUpdateWindows::~QtUpdateWindows() {
    for (QDialog* dialog : {found_.data(), message_.data(), progress_.data()})
        if (dialog) {
            dialog->disconnect();
            delete dialog;
        }
}

void QtUpdateWindows::showUpdateFound(const SoftwareUpdateDriver::Item& item,
                                      std::string_view currentVersion,
                                      std::function<void(int choice)> answer) {
    if (found_) found_->close();
    QVBoxLayout* column = nullptr;
    const QString version = QString::fromStdString(item.displayVersion);
    QDialog* dialog = markedDialog(
        QStringLiteral("A new version of Vocalith is available"),
        QStringLiteral("Vocalith %1 is ready to install; you have %2. The download is %3.")
            .arg(version, qText(currentVersion), megabytes(item.archiveLength)),
        QStyle::SP_MessageBoxInformation, column);

    auto* buttons = new QDialogButtonBox();
    QPushButton* skip = buttons->addButton(QStringLiteral("Skip"), QDialogButtonBox::RejectRole);
    QPushButton* later = buttons->addButton(QStringLiteral("Later"), QDialogButtonBox::RejectRole);
    QPushButton* install =
        buttons->addButton(QStringLiteral("Install"), QDialogButtonBox::AcceptRole);
    install->setDefault(true);
    dialog->layout()->addWidget(buttons);

    // One answer per window, whichever way it closes.
    auto pending = std::make_shared<std::function<void(int)>>(std::move(answer));
    const auto reply = [pending](int choice) {
        if (!*pending) return;
        auto callback = std::exchange(*pending, nullptr);
        callback(choice);
    };
    QObject::connect(install, &QPushButton::clicked, dialog, [dialog, reply] {
        reply(SoftwareUpdateDriver::installChoice);
        dialog->close();
    });
    QObject::connect(skip, &QPushButton::clicked, dialog, [dialog, reply] {
        reply(SoftwareUpdateDriver::skipChoice);
        dialog->close();
    });
    QObject::connect(later, &QPushButton::clicked, dialog, [dialog] { dialog->close(); });
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [reply] { reply(SoftwareUpdateDriver::dismissChoice); });
    QObject::connect(dialog, &QObject::destroyed, dialog,
                     [reply] { reply(SoftwareUpdateDriver::dismissChoice); });
    found_ = dialog;
    present(dialog);
}

void QtUpdateWindows::showNoUpdate(std::string_view currentVersion) {
    if (message_) message_->close();
    QVBoxLayout* column = nullptr;
    QDialog* dialog = markedDialog(
        QStringLiteral("You\u2019re up to date"),
        QStringLiteral("Vocalith %1 is the newest version available.").arg(qText(currentVersion)),
        QStyle::SP_MessageBoxInformation, column);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    dialog->layout()->addWidget(buttons);
    message_ = dialog;
    present(dialog);
}

void QtUpdateWindows::showError(std::string_view message) {
    showMessage(QStringLiteral("The update failed"), message, QStyle::SP_MessageBoxWarning);
}

void QtUpdateWindows::showRestartNeeded(std::string_view message) {
    showMessage(QStringLiteral("Restart Vocalith to finish the update"), message,
                QStyle::SP_MessageBoxInformation);
}

void QtUpdateWindows::showMessage(const QString& heading, std::string_view message, int icon) {
    if (message_) message_->close();
    QVBoxLayout* column = nullptr;
    QDialog* dialog = markedDialog(heading, qText(message), QStyle::StandardPixmap(icon), column);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    dialog->layout()->addWidget(buttons);
    message_ = dialog;
    present(dialog);
}

void QtUpdateWindows::showProgress(const SoftwareUpdateDriver::Item& item,
                                   std::function<void()> cancel) {
    closeProgress();
    QVBoxLayout* column = nullptr;
    QDialog* dialog = markedDialog(
        QStringLiteral("Installing Vocalith %1\u2026").arg(QString::fromStdString(item.displayVersion)),
        QStringLiteral("The update is downloaded, checked and installed; Vocalith restarts when it is done."),
        QStyle::SP_BrowserReload, column);
    auto* bar = new QProgressBar();
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    column->addWidget(bar);
    auto* label = plainLabel(QStringLiteral("Downloading\u2026"));
    column->addWidget(label);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    dialog->layout()->addWidget(buttons);
    auto shared = std::make_shared<std::function<void()>>(std::move(cancel));
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, [shared, label, buttons] {
        label->setText(QStringLiteral("Cancelling\u2026"));
        buttons->setEnabled(false);
        if (*shared) std::exchange(*shared, nullptr)();
    });
    // Closing the window cancels as well; the driver closes it once the work has stopped.
    QObject::connect(dialog, &QDialog::rejected, dialog, [shared] {
        if (*shared) std::exchange(*shared, nullptr)();
    });
    progress_ = dialog;
    progressBar_ = bar;
    progressLabel_ = label;
    present(dialog);
}

void QtUpdateWindows::setProgress(std::uint64_t received, std::uint64_t total) {
    if (!progressBar_ || total == 0) return;
    progressBar_->setValue(int(std::min<std::uint64_t>(1000, received * 1000 / total)));
    if (progressLabel_ && progressLabel_->text() != QStringLiteral("Cancelling\u2026"))
        progressLabel_->setText(QStringLiteral("%1 of %2").arg(megabytes(received), megabytes(total)));
}

void QtUpdateWindows::closeProgress() {
    if (!progress_) return;
    QDialog* dialog = progress_;
    progress_ = nullptr;
    dialog->disconnect();
    dialog->close();
}

}  // namespace murmurline
