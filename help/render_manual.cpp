// Renders the operator manual from Markdown to an A4 PDF during the build.
//   render_manual <manual.md> <manual.pdf>
// Writes the PDF and nothing else; needs no display.
#include <QColor>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QFont>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>

#include <cstdio>

namespace {

QString cellText(const QTextTableCell& cell)
{
    QTextCursor cursor = cell.firstCursorPosition();
    cursor.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
    return cursor.selectedText().trimmed();
}

// "rgb(30, 70, 30)" as in the lamps' style sheets, or a colour name.
QColor parseColour(const QString& text)
{
    static const QRegularExpression rgb(
        QStringLiteral("^rgb\\(\\s*(\\d+)\\s*,\\s*(\\d+)\\s*,\\s*(\\d+)\\s*\\)$"));
    const QRegularExpressionMatch match = rgb.match(text);
    if (match.hasMatch())
        return QColor(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    if (QColor::isValidColor(text))
        return QColor(text);
    return QColor();
}

// Markdown has no colours. In a table column headed "Colour" each cell that
// names a colour is painted in it, so the manual shows the lamps as they are.
void paintColourCells(QTextTable* table)
{
    for (int column = 0; column < table->columns(); ++column) {
        if (cellText(table->cellAt(0, column)) != QLatin1String("Colour"))
            continue;
        for (int row = 1; row < table->rows(); ++row) {
            QTextTableCell cell = table->cellAt(row, column);
            const QColor colour = parseColour(cellText(cell));
            if (!colour.isValid())
                continue;
            QTextTableCellFormat format = cell.format().toTableCellFormat();
            format.setBackground(colour);
            cell.setFormat(format);
            QTextCursor cursor = cell.firstCursorPosition();
            cursor.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
            QTextCharFormat text;
            text.setForeground(colour.lightness() < 128 ? Qt::white : Qt::black);
            cursor.mergeCharFormat(text);
        }
    }
}

void styleTables(QTextFrame* frame)
{
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child)) {
            QTextTableFormat format = table->format();
            format.setCellPadding(3);
            format.setCellSpacing(0);
            format.setBorder(0.5);
            format.setBorderBrush(Qt::gray);
            format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
            format.setTopMargin(3);
            format.setBottomMargin(6);
            // Repeated at the top of the next page when a table is split.
            format.setHeaderRowCount(1);
            table->setFormat(format);
            paintColourCells(table);
        }
        styleTables(child);
    }
}

// Loads every image the manual names, relative to the manual's folder, into
// the document. Returns the first one that cannot be read, empty if none.
QString addImages(QTextDocument& document, const QDir& folder)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isImageFormat())
                continue;
            const QString name = format.toImageFormat().name();
            const QImage image(folder.filePath(name));
            if (image.isNull())
                return folder.filePath(name);
            document.addResource(QTextDocument::ImageResource, QUrl(name), image);
        }
    }
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    // Build machines often have no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Without a session Qt would create a runtime folder of its own in /tmp
    // and leave it there; a private one is removed on exit.
    QTemporaryDir runtimeDir;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtimeDir.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    QGuiApplication app(argc, argv);

    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: render_manual <manual.md> <manual.pdf>\n");
        return 2;
    }

    QFile source(args.at(1));
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "render_manual: cannot read %s\n", qPrintable(args.at(1)));
        return 1;
    }

    QTextDocument document;
    document.setDefaultFont(QFont("Liberation Sans", 10));
    document.setMarkdown(QString::fromUtf8(source.readAll()), QTextDocument::MarkdownDialectGitHub);
    const QString missing = addImages(document, QFileInfo(args.at(1)).absoluteDir());
    if (!missing.isEmpty()) {
        std::fprintf(stderr, "render_manual: cannot read the image %s\n", qPrintable(missing));
        return 1;
    }
    styleTables(document.rootFrame());

    // Written beside the target and renamed at the end, so a failed run never
    // leaves a half-written manual that the build would take as up to date.
    QSaveFile target(args.at(2));
    if (!target.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "render_manual: cannot write %s\n", qPrintable(args.at(2)));
        return 1;
    }
    {
        QPdfWriter writer(&target);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
        writer.setTitle("ombrix Yaskawa Interface: user manual");
        writer.setCreator("ombrix Yaskawa Interface");
        document.print(&writer);
    }
    if (!target.commit()) {
        std::fprintf(stderr, "render_manual: cannot write %s\n", qPrintable(args.at(2)));
        return 1;
    }
    return 0;
}
