#include "filecontrols.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>
#include <QStorageInfo>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <numeric>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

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

void setUpList(QListView* list) {
    list->setItemDelegate(new ItemDelegate(list));
    list->setUniformItemSizes(true);
    list->setIconSize(QSize(ItemHeight - 2, ItemHeight - 2));
}

// The folder `path` names, with links and dots resolved, or empty when it names none.
QByteArray realFolder(const QByteArray& path) {
    char* real = ::realpath(path.constData(), nullptr);
    if (!real) return {};
    QByteArray folder(real);
    std::free(real);
    struct stat st;
    return ::stat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode) ? folder : QByteArray();
}

QByteArray currentFolder() {
    char* cwd = ::getcwd(nullptr, 0);
    QByteArray folder(cwd ? cwd : "/");
    std::free(cwd);
    return folder;
}

// `name` in the folder `folder`.
QByteArray inFolder(const QByteArray& folder, const QByteArray& name) {
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

// Orders names as they are shown, without regard to case, and names shown alike by their bytes.
bool shownBefore(const QString& a, const QByteArray& aBytes, const QString& b,
                 const QByteArray& bBytes) {
    const int byText = a.compare(b, Qt::CaseInsensitive);
    return byText != 0 ? byText < 0 : aBytes < bBytes;
}

// The folders in `folder`, links to folders among them, hidden ones left out; sorted as shown.
QList<QByteArray> subfolders(const QByteArray& folder) {
    QList<QByteArray> names;
    DIR* dir = ::opendir(folder.constData());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isFolder = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (isFolder) names.append(QByteArray(entry->d_name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const QByteArray& a, const QByteArray& b) {
        return shownBefore(QFile::decodeName(a), a, QFile::decodeName(b), b);
    });
    return names;
}

QIcon standardIcon(QStyle::StandardPixmap which) {
    return QApplication::style()->standardIcon(which);
}

// One part of a mask, as the tool's home platform reads it: "*.*" means every file, with or
// without a dot, and letters match without regard to case. The common "*.EXT" is matched as an
// ending, without a pattern.
class MaskPart {
public:
    explicit MaskPart(QString part) {
        part = part.trimmed();
        if (part == u"*.*") part = QStringLiteral("*");
        const QStringView rest = QStringView(part).sliced(qMin<qsizetype>(1, part.size()));
        if (part.startsWith(u'*') && !rest.contains(u'*') && !rest.contains(u'?') &&
            !rest.contains(u'[')) {
            ending_ = rest.toString();
            return;
        }
        pattern_ = QRegularExpression(QRegularExpression::wildcardToRegularExpression(part),
                                      QRegularExpression::CaseInsensitiveOption);
    }
    bool matches(const QString& name) const {
        return pattern_.pattern().isEmpty() ? name.endsWith(ending_, Qt::CaseInsensitive)
                                            : pattern_.match(name).hasMatch();
    }

private:
    QString ending_;
    QRegularExpression pattern_{QString()};
};

QList<MaskPart> maskParts(const QString& mask) {
    QList<MaskPart> parts;
    for (const QString& part : mask.split(u';', Qt::SkipEmptyParts))
        parts.append(MaskPart(part));
    return parts;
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
            [this](QListWidgetItem* item) { setDirectory(item->data(PathRole).toByteArray()); });
    directory_ = realFolder(currentFolder());
    if (directory_.isEmpty()) directory_ = "/";
    fill();
}

QString DirectoryListBox::directory() const {
    return QFile::decodeName(directory_);
}

void DirectoryListBox::setDirectory(const QByteArray& path) {
    const QByteArray chosen = realFolder(path);
    if (chosen.isEmpty() || chosen == directory_) return;
    directory_ = chosen;
    fill();
    emit changed();
}

void DirectoryListBox::setDirectory(const QString& path) {
    setDirectory(QFile::encodeName(path));
}

void DirectoryListBox::setDriveComboBox(DriveComboBox* drives) {
    drives_ = drives;
    drives_->showDriveOf(directory_);
}

void DirectoryListBox::fill() {
    clear();
    const QList<QByteArray> path = directory_.split('/');
    QByteArray at("/");
    // One icon shared by all lines: an icon of its own for each would cache its own pictures.
    const QIcon openIcon = standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closedIcon = standardIcon(QStyle::SP_DirClosedIcon);
    const auto add = [&](const QByteArray& name, const QByteArray& full, int level, bool open) {
        auto* item =
            new QListWidgetItem(open ? openIcon : closedIcon, QFile::decodeName(name), this);
        item->setData(PathRole, full);
        item->setData(LevelRole, level);
        return item;
    };
    QListWidgetItem* current = add(at, at, 0, true);
    int level = 0;
    for (const QByteArray& part : path) {
        if (part.isEmpty()) continue;
        at = inFolder(at, part);
        current = add(part, at, ++level, true);
    }
    for (const QByteArray& sub : subfolders(directory_))
        add(sub, inFolder(directory_, sub), level + 1, false);
    setCurrentItem(current);
    if (drives_) drives_->showDriveOf(directory());
}

FileListModel::FileListModel(QObject* parent)
    : QAbstractListModel(parent), fileIcon_(standardIcon(QStyle::SP_FileIcon)),
      linkIcon_(standardIcon(QStyle::SP_FileLinkIcon)) {}

void FileListModel::list(const QByteArray& directory, const QString& mask) {
    beginResetModel();
    names_.clear();
    entries_.clear();
    error_.clear();
    std::vector<QString> shown;
    DIR* dir = directory.isEmpty() ? nullptr : ::opendir(directory.constData());
    if (!dir && !directory.isEmpty())
        error_ = QStringLiteral("Cannot list this folder: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (dir) {
        const QList<MaskPart> filters = maskParts(mask);
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArrayView name(entry->d_name);
            if (name.startsWith('.') || name.size() > 0xFFFF) continue;
            bool link = entry->d_type == DT_LNK;
            if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
                    continue;
                if (entry->d_type == DT_UNKNOWN)
                    link = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(st.st_mode);
            } else if (entry->d_type != DT_REG) {
                continue;
            }
            QString text = QFile::decodeName(name.toByteArray());
            if (!std::any_of(filters.begin(), filters.end(),
                             [&](const MaskPart& f) { return f.matches(text); }))
                continue;
            entries_.push_back({quint32(names_.size()), quint16(name.size()), link});
            names_.append(name);
            shown.push_back(std::move(text));
        }
        ::closedir(dir);
    }
    // Sorted as shown without regard to case, names shown alike by their bytes; the folded
    // names are made once, not at every comparison.
    std::vector<QString> folded;
    folded.reserve(shown.size());
    for (QString& text : shown)
        folded.push_back(std::move(text).toCaseFolded());
    const auto bytes = [&](quint32 i) {
        return QByteArrayView(names_).sliced(entries_[i].offset, entries_[i].length);
    };
    std::vector<quint32> order(entries_.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](quint32 a, quint32 b) {
        const int byText = QStringView(folded[a]).compare(QStringView(folded[b]));
        return byText != 0 ? byText < 0 : bytes(a) < bytes(b);
    });
    std::vector<Entry> sorted;
    sorted.reserve(order.size());
    for (const quint32 i : order)
        sorted.push_back(entries_[i]);
    entries_ = std::move(sorted);
    endResetModel();
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(entries_.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (role == Qt::DisplayRole) return name(index.row());
    if (role == Qt::DecorationRole)
        return entries_[std::size_t(index.row())].link ? linkIcon_ : fileIcon_;
    return {};
}

QString FileListModel::name(int row) const {
    return QFile::decodeName(nativeName(row));
}

QByteArray FileListModel::nativeName(int row) const {
    const Entry& e = entries_[std::size_t(row)];
    return names_.sliced(e.offset, e.length);
}

FileListBox::FileListBox(QWidget* parent) : QListView(parent) {
    setUpList(this);
    setModel(&model_);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        showSelection();
        emit changed();
    });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            &FileListBox::showSelection);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &FileListBox::folderChanged);
}

void FileListBox::setDirectory(const QByteArray& path) {
    directory_ = path;
    watch();
    // Nothing of the old folder stays selected in the new one.
    const bool hadSelection = selectionModel()->hasSelection();
    {
        const QSignalBlocker quiet(selectionModel());
        clearSelection();
    }
    refresh();
    if (hadSelection) emit changed();
}

void FileListBox::watch() {
    if (const QStringList watched = watcher_.directories(); !watched.isEmpty())
        watcher_.removePaths(watched);
    if (!directory_.isEmpty()) watcher_.addPath(QFile::decodeName(directory_));
}

void FileListBox::folderChanged() {
    if (!held_) refresh();
}

void FileListBox::hold(bool held) {
    if (held == held_) return;
    held_ = held;
    // A run's own writes would wake the watcher at every file: it rests while the list is held,
    // and the list is made again when it is let go.
    if (held_) {
        if (const QStringList watched = watcher_.directories(); !watched.isEmpty())
            watcher_.removePaths(watched);
        return;
    }
    watch();
    refresh();
}

void FileListBox::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    if (listError().isEmpty()) return;
    // One line where the files would be, saying why there are none.
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(viewport()->rect().adjusted(4, 2, -4, -2),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, listError());
}

void FileListBox::setMask(const QString& mask) {
    mask_ = mask;
    refresh();
}

void FileListBox::setFileEdit(QLineEdit* edit) {
    edit_ = edit;
    showSelection();
}

void FileListBox::checkIndex(int index) const {
    if (index < 0 || index >= count())
        throw std::out_of_range("list index " + std::to_string(index) + " out of bounds");
}

bool FileListBox::isSelected(int index) const {
    checkIndex(index);
    return selectionModel()->isSelected(model_.index(index));
}

QString FileListBox::name(int index) const {
    checkIndex(index);
    return model_.name(index);
}

QByteArray FileListBox::nativePath(int index) const {
    checkIndex(index);
    return inFolder(directory_, model_.nativeName(index));
}

int FileListBox::find(const QString& name) const {
    for (int i = 0; i < count(); ++i)
        if (model_.name(i) == name) return i;
    return -1;
}

int FileListBox::lastSelected() const {
    int last = -1;
    for (const QItemSelectionRange& range : selectionModel()->selection())
        last = qMax(last, range.bottom());
    return last;
}

int FileListBox::selectedAfter(int index) const {
    int after = 0;
    for (int i = qMax(index + 1, 0); i < count(); ++i)
        after += selectionModel()->isSelected(model_.index(i));
    return after;
}

QString FileListBox::lastSelectedName() const {
    const int last = lastSelected();
    return last < 0 ? QString() : model_.name(last);
}

void FileListBox::refresh() {
    if (held_) return;
    // The watcher loses a folder that was removed and made again.
    if (watcher_.directories().isEmpty()) watch();
    QSet<QByteArray> selected;
    for (const QModelIndex& index : selectionModel()->selectedIndexes())
        selected.insert(model_.nativeName(index.row()));
    const QModelIndex current = currentIndex();
    const QByteArray currentName =
        current.isValid() ? model_.nativeName(current.row()) : QByteArray();
    {
        // Only a folder of very many files takes long enough for the cursor to show it.
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        model_.list(directory_, mask_);
        QGuiApplication::restoreOverrideCursor();
    }
    // The files that are still there stay selected, in runs of neighbours.
    QItemSelection again;
    qsizetype kept = 0;
    int currentRow = -1;
    const bool anyKept = !selected.isEmpty() || !currentName.isEmpty();
    for (int row = 0; anyKept && row < count(); ++row) {
        const QByteArray name = model_.nativeName(row);
        if (!currentName.isEmpty() && name == currentName) currentRow = row;
        if (!selected.contains(name)) continue;
        ++kept;
        int last = row;
        while (last + 1 < count() && selected.contains(model_.nativeName(last + 1))) {
            ++last;
            if (model_.nativeName(last) == currentName) currentRow = last;
        }
        again.select(model_.index(row), model_.index(last));
        kept += last - row;
        row = last;
    }
    {
        const QSignalBlocker quiet(selectionModel());
        selectionModel()->select(again, QItemSelectionModel::ClearAndSelect);
        if (currentRow >= 0)
            selectionModel()->setCurrentIndex(model_.index(currentRow),
                                              QItemSelectionModel::NoUpdate);
    }
    showSelection();
    viewport()->update();
    emit refreshed();
    // The memo must not go on showing a file that is no longer selected.
    if (kept != selected.size()) emit changed();
}

void FileListBox::showSelection() {
    if (!edit_) return;
    const QModelIndex current = currentIndex();
    edit_->setText(current.isValid() && selectionModel()->isSelected(current)
                       ? model_.name(current.row())
                       : mask_);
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
