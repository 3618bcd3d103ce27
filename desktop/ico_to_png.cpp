// Turns the window icon into the PNG that the desktop's menu shows.
//   ico_to_png <icon.ico> <size> <icon.png>
// Takes the image of exactly that size from the icon file, or else the
// largest one, scaled. A build tool: it is not installed.
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>

#include <cstdio>

int main(int argc, char** argv)
{
    // The .ico reader is an image format plugin, found through the application.
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool sizeOk = false;
    const int size = args.size() == 4 ? args.at(2).toInt(&sizeOk) : 0;
    if (!sizeOk || size <= 0) {
        std::fprintf(stderr, "usage: ico_to_png <icon.ico> <size> <icon.png>\n");
        return 2;
    }

    QImageReader reader(args.at(1));
    QImage best;
    for (int i = 0; i < qMax(1, reader.imageCount()); ++i) {
        if (i > 0 && !reader.jumpToImage(i))
            break;
        const QImage image = reader.read();
        if (image.isNull())
            continue;
        if (image.width() == size && image.height() == size) {
            best = image;
            break;
        }
        if (best.isNull() || image.width() > best.width())
            best = image;
    }
    if (best.isNull()) {
        std::fprintf(stderr, "ico_to_png: cannot read %s: %s\n", qPrintable(args.at(1)),
                     qPrintable(reader.errorString()));
        return 1;
    }
    if (best.width() != size || best.height() != size)
        best = best.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    QSaveFile out(args.at(3));
    if (!out.open(QIODevice::WriteOnly) || !best.save(&out, "PNG") || !out.commit()) {
        std::fprintf(stderr, "ico_to_png: cannot write %s\n", qPrintable(args.at(3)));
        return 1;
    }
    return 0;
}
