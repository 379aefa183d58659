#include "journalcommands.h"

#include "controls.h"
#include "fileio.h"
#include "preview.h"
#include "recovery.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace talun {

namespace {

// Lines shown in a box itself; the rest are behind its details.
constexpr int ListedInBox = 10;
// A preview stops listing lines here; the counts still take in every file.
constexpr int PreviewedLines = 5000;

QString files(qsizetype n) {
    return n == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(n);
}

// A line's bytes as text: UTF-8 where they are, else one character a byte.
QString shownLine(const QByteArray& bytes) {
    return QByteArrayView(bytes).isValidUtf8() ? QString::fromUtf8(bytes)
                                               : QString::fromLatin1(bytes);
}

QString outcomeLine(const JournalOutcome& o) {
    QString line = QFile::decodeName(o.path) + QStringLiteral(": ") + o.text;
    if (!o.kept.isEmpty())
        line += QStringLiteral(" (old text kept in %1)").arg(QFile::decodeName(o.kept));
    return line;
}

// A box that names every outcome: the first few in the box, all behind its details.
void reportOutcomes(QWidget* parent, const QString& caption, const QString& text,
                    const QList<JournalOutcome>& outcomes) {
    QStringList lines;
    for (const JournalOutcome& o : outcomes)
        lines << outcomeLine(o);
    QString listed = lines.mid(0, ListedInBox).join(u'\n');
    if (lines.size() > ListedInBox)
        listed +=
            QStringLiteral("\n... and %1 more (Show Details).").arg(lines.size() - ListedInBox);
    QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok, parent);
    box.setInformativeText(listed);
    if (lines.size() > ListedInBox) box.setDetailedText(lines.join(u'\n'));
    box.exec();
}

bool asked(QWidget* parent, const QString& caption, const QString& text) {
    return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

} // namespace

void offerRecovery(QWidget* parent) {
    const qsizetype runs = interruptedRuns().size();
    if (runs == 0) return;
    const QString caption = QStringLiteral("Recover");
    if (!asked(parent, caption,
               QStringLiteral("%1 of TALUN %2 stopped with files in hand. Recover them now?\n"
                              "A file gets its old text back only where it still holds what "
                              "that run wrote; any other file is left alone and named.")
                   .arg(runs == 1 ? QStringLiteral("A run") : QString::number(runs) + " runs")
                   .arg(runs == 1 ? QStringLiteral("was") : QStringLiteral("were"))))
        return;
    const QList<JournalOutcome> outcomes = recoverInterruptedRuns();
    reportOutcomes(parent, caption,
                   outcomes.isEmpty()
                       ? QStringLiteral("Nothing needed recovering.")
                       : QStringLiteral("What the interrupted run left, file by file:"),
                   outcomes);
}

void undoLastRunAsked(QWidget* parent) {
    const QString caption = QStringLiteral("Undo");
    if (!asked(parent, caption,
               QStringLiteral("Give the files of the last replace run their old text back?\n"
                              "A file that changed since is left alone and named.")))
        return;
    // A run that was killed is recovered first, so that what it wrote counts as written.
    QList<JournalOutcome> outcomes = recoverInterruptedRuns();
    const UndoResult undo = undoLastRun();
    if (undo.run.isEmpty()) {
        showMessageBox(parent, QStringLiteral("There is no run to undo."), caption);
        return;
    }
    qsizetype putBack = 0;
    for (const JournalOutcome& o : undo.files)
        putBack += o.kind == JournalOutcome::PutBack;
    outcomes += undo.files;
    reportOutcomes(parent, caption,
                   QStringLiteral("%1 of %2 put back as they were before the run.")
                       .arg(putBack)
                       .arg(files(undo.files.size())),
                   outcomes);
}

void showPreview(QWidget* parent, const QList<QByteArray>& paths, const ReplaceSpec& spec) {
    QStringList lines;
    qsizetype changing = 0, changes = 0, refused = 0;
    for (const QByteArray& path : paths) {
        const QString name = QFile::decodeName(path);
        try {
            const FilePreview preview = previewFile(path, spec);
            if (preview.lines.isEmpty()) continue;
            ++changing;
            changes += preview.lines.size();
            if (lines.size() >= PreviewedLines) continue;
            lines << QStringLiteral("%1: %2 line%3")
                         .arg(name)
                         .arg(preview.lines.size())
                         .arg(preview.lines.size() == 1 ? "" : "s");
            for (const LineChange& change : preview.lines) {
                lines << QStringLiteral("  %1 - %2")
                             .arg(change.line + 1)
                             .arg(shownLine(change.before))
                      << QStringLiteral("  %1 + %2")
                             .arg(change.line + 1)
                             .arg(shownLine(change.after));
            }
            if (preview.stoppedAtLine)
                lines << QStringLiteral("  from line %1 on nothing is replaced: the text would "
                                        "grow past 32K")
                             .arg(*preview.stoppedAtLine + 1);
        } catch (const FileError& error) {
            ++refused;
            lines << QStringLiteral("%1: not processed: %2").arg(name, error.reason());
        }
    }
    if (lines.size() >= PreviewedLines) lines << QStringLiteral("... (the list stops here)");
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("PreviewDialog"));
    dialog.setWindowTitle(QStringLiteral("Preview"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* summary = new QLabel(
        (changing > 0 ? QStringLiteral("%1 of the %2 selected would change, %3 lines in all.")
                            .arg(files(changing))
                            .arg(paths.size())
                            .arg(changes)
                      : QStringLiteral("Nothing would change in the %1 selected.")
                            .arg(files(paths.size()))) +
            (refused > 0 ? QStringLiteral(" %1 could not be read.").arg(files(refused))
                         : QString()) +
            QStringLiteral(" Nothing was written."),
        &dialog);
    summary->setObjectName(QStringLiteral("PreviewSummary"));
    summary->setWordWrap(true);
    auto* text = new QPlainTextEdit(lines.join(u'\n'), &dialog);
    text->setObjectName(QStringLiteral("PreviewLines"));
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(summary);
    layout->addWidget(text);
    layout->addWidget(buttons);
    dialog.resize(640, 420);
    dialog.exec();
}

} // namespace talun
