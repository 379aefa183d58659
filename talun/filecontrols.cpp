#include "filecontrols.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QStorageInfo>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <stdexcept>

namespace talun {

namespace {

constexpr int ItemHeight = 16;
constexpr int IndentPerLevel = 10;
constexpr int PathRole = Qt::UserRole;
constexpr int LevelRole = Qt::UserRole + 1;

// List lines of one height, indented by their level, as the file controls draw them.
class ItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem indented(option);
        indented.rect.adjust(index.data(LevelRole).toInt() * IndentPerLevel, 0, 0, 0);
        QStyledItemDelegate::paint(painter, indented, index);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QSize hint = QStyledItemDelegate::sizeHint(option, index);
        return {hint.width() + index.data(LevelRole).toInt() * IndentPerLevel, ItemHeight};
    }
};

void setUpList(QListWidget* list) {
    list->setItemDelegate(new ItemDelegate(list));
    list->setUniformItemSizes(true);
    list->setIconSize(QSize(ItemHeight - 2, ItemHeight - 2));
}

QIcon standardIcon(QStyle::StandardPixmap which) {
    return QApplication::style()->standardIcon(which);
}

// The masks of the tool's home platform: "*.*" means every file, with or without a dot.
QStringList nameFilters(const QString& mask) {
    QStringList filters;
    for (QString part : mask.split(u';', Qt::SkipEmptyParts)) {
        part = part.trimmed();
        filters.append(part == u"*.*" ? QStringLiteral("*") : part);
    }
    return filters;
}

} // namespace

DriveComboBox::DriveComboBox(QWidget* parent) : QComboBox(parent) {
    QStringList roots;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes())
        if (volume.isValid() && volume.isReady()) roots.append(volume.rootPath());
    std::sort(roots.begin(), roots.end());
    roots.removeDuplicates();
    for (const QString& root : roots)
        addItem(standardIcon(QStyle::SP_DriveHDIcon), root, root);
    // A pick of the file system already shown goes to its root too, like a pick of another one.
    connect(this, &QComboBox::activated, this, &DriveComboBox::changed);
}

QString DriveComboBox::drive() const {
    return currentData().toString();
}

void DriveComboBox::showDriveOf(const QString& directory) {
    int best = -1;
    qsizetype bestLength = -1;
    for (int i = 0; i < count(); ++i) {
        const QString root = itemData(i).toString();
        const bool holds = directory == root || root == u"/" || directory.startsWith(root + u'/');
        if (holds && root.size() > bestLength) {
            best = i;
            bestLength = root.size();
        }
    }
    const QSignalBlocker quiet(this);
    setCurrentIndex(best);
}

DirectoryListBox::DirectoryListBox(QWidget* parent) : QListWidget(parent) {
    setUpList(this);
    connect(this, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { setDirectory(item->data(PathRole).toString()); });
    directory_ = QDir::currentPath();
    fill();
}

void DirectoryListBox::setDirectory(const QString& path) {
    const QString chosen = QDir(path).canonicalPath();
    if (chosen.isEmpty() || chosen == directory_) return;
    directory_ = chosen;
    fill();
    emit changed();
}

void DirectoryListBox::setDriveComboBox(DriveComboBox* drives) {
    drives_ = drives;
    drives_->showDriveOf(directory_);
}

void DirectoryListBox::fill() {
    clear();
    QStringList path = directory_.split(u'/', Qt::SkipEmptyParts);
    QString at = QStringLiteral("/");
    const auto add = [this](const QString& name, const QString& full, int level, bool open) {
        auto* item = new QListWidgetItem(
            standardIcon(open ? QStyle::SP_DirOpenIcon : QStyle::SP_DirClosedIcon), name, this);
        item->setData(PathRole, full);
        item->setData(LevelRole, level);
        return item;
    };
    QListWidgetItem* current = add(at, at, 0, true);
    for (qsizetype i = 0; i < path.size(); ++i) {
        at = QDir(at).filePath(path[i]);
        current = add(path[i], at, int(i + 1), true);
    }
    const QDir dir(directory_);
    for (const QString& sub :
         dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase))
        add(sub, dir.filePath(sub), int(path.size() + 1), false);
    setCurrentItem(current);
    if (drives_) drives_->showDriveOf(directory_);
}

FileListBox::FileListBox(QWidget* parent) : QListWidget(parent) {
    setUpList(this);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(this, &QListWidget::itemSelectionChanged, this, &FileListBox::showSelection);
    connect(this, &QListWidget::currentItemChanged, this, &FileListBox::showSelection);
}

void FileListBox::setDirectory(const QString& path) {
    directory_ = path;
    refresh();
}

void FileListBox::setMask(const QString& mask) {
    mask_ = mask;
    refresh();
}

void FileListBox::setFileEdit(QLineEdit* edit) {
    edit_ = edit;
    showSelection();
}

bool FileListBox::isSelected(int index) const {
    if (index < 0 || index >= count())
        throw std::out_of_range("list index " + std::to_string(index) + " out of bounds");
    return item(index)->isSelected();
}

QString FileListBox::lastSelectedName() const {
    for (int i = count() - 1; i >= 0; --i)
        if (item(i)->isSelected()) return item(i)->text();
    return {};
}

QString FileListBox::filePath(const QString& name) const {
    return QDir(directory_).filePath(name);
}

void FileListBox::refresh() {
    clear();
    if (!directory_.isEmpty()) {
        const QDir dir(directory_);
        const QFileInfoList files =
            dir.entryInfoList(nameFilters(mask_), QDir::Files, QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo& file : files)
            new QListWidgetItem(
                standardIcon(file.isSymLink() ? QStyle::SP_FileLinkIcon : QStyle::SP_FileIcon),
                file.fileName(), this);
    }
    showSelection();
}

void FileListBox::showSelection() {
    if (!edit_) return;
    const QListWidgetItem* current = currentItem();
    edit_->setText(current && current->isSelected() ? current->text() : mask_);
}

FilterComboBox::FilterComboBox(QWidget* parent) : QComboBox(parent) {
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        if (files_) files_->setMask(mask());
    });
}

void FilterComboBox::setFilter(const QString& filter) {
    const QSignalBlocker quiet(this);
    QComboBox::clear();
    const QStringList parts = filter.split(u'|');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        addItem(parts[i], parts[i + 1]);
    setCurrentIndex(count() > 0 ? 0 : -1);
}

QString FilterComboBox::mask() const {
    return currentData().toString();
}

void FilterComboBox::setFileList(FileListBox* files) {
    files_ = files;
    if (files_) files_->setMask(mask());
}

} // namespace talun
