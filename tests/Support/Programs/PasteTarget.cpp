// A window in a process of its own for the desktop tests to paste into. It writes what it
// receives to a report file, one line each, so that the test can read it from outside:
//
//   murmurline-paste-target REPORT [--keys] [--class NAME] [--refuse-focus]
//
// "ready PID" once its window is shown; then "text ..." for each change of its focused text
// field, or with --keys "key ..." for each key pressed in it (as "Ctrl+Shift+V").
// --class sets the window's class (a terminal's, say); --refuse-focus makes a window that
// the window manager never activates.
#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

QFile* report = nullptr;

void writeLine(const QString& line) {
    report->write(line.toUtf8() + '\n');
    report->flush();
}

class KeyRecorder final : public QWidget {
protected:
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if (key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Alt || key == Qt::Key_Meta) return;
        writeLine("key " + QKeySequence(event->modifiers() | Qt::Key(key)).toString(QKeySequence::PortableText));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    bool keys = false;
    bool refuseFocus = false;
    const char* windowClass = nullptr;
    for (int index = 2; index < argc; ++index) {
        if (std::strcmp(argv[index], "--keys") == 0) keys = true;
        if (std::strcmp(argv[index], "--refuse-focus") == 0) refuseFocus = true;
        if (std::strcmp(argv[index], "--class") == 0 && index + 1 < argc) windowClass = argv[++index];
    }
    // Qt names the window's class after the resource name and the application name.
    if (windowClass != nullptr) qputenv("RESOURCE_NAME", windowClass);
    QApplication application(argc, argv);
    if (windowClass != nullptr) QApplication::setApplicationName(windowClass);

    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return 1;
    report = &file;

    QWidget* window = nullptr;
    if (keys) {
        window = new KeyRecorder;
        window->setFocusPolicy(Qt::StrongFocus);
    } else {
        window = new QWidget;
        auto* field = new QLineEdit(window);
        auto* layout = new QVBoxLayout(window);
        layout->addWidget(field);
        QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) { writeLine("text " + text); });
        field->setFocus();
    }
    if (refuseFocus) window->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    window->setWindowTitle("Paste target");
    window->resize(320, 80);
    window->show();
    QTimer::singleShot(0, [] { writeLine("ready " + QString::number(::getpid())); });
    const int status = QApplication::exec();
    delete window;
    return status;
}
