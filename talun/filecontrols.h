// The controls for choosing files: mounted file systems, the directory tree down to the chosen
// folder, the folder's files that match a mask, and the masks to choose from.
#pragma once

#include <QAbstractListModel>
#include <QComboBox>
#include <QFileSystemWatcher>
#include <QIcon>
#include <QListView>
#include <QListWidget>
#include <vector>

class QLineEdit;

namespace talun {

class FileListBox;

// The mounted file systems, each shown by its mount point; the user's pick is a change.
class DriveComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit DriveComboBox(QWidget* parent = nullptr);
    QString drive() const;
    // Shows the file system that holds `directory`, without reporting a change.
    void showDriveOf(const QString& directory);

signals:
    void changed();
};

// The chosen folder's path, a folder a line from the root down, then its subfolders. Activating
// a line (a double click, or Enter) chooses that folder. Folders are kept as the bytes the file
// system holds, so that a name that is not valid text still leads to its folder.
class DirectoryListBox : public QListWidget {
    Q_OBJECT
public:
    explicit DirectoryListBox(QWidget* parent = nullptr);
    // The folder as it can be shown, and as the file system holds it.
    QString directory() const;
    const QByteArray& nativeDirectory() const { return directory_; }
    // Reports a change when the folder is another one; a path that names no folder changes
    // nothing.
    void setDirectory(const QByteArray& path);
    void setDirectory(const QString& path);
    void setDrive(const QString& root) { setDirectory(root); }
    // The drive box follows the chosen folder.
    void setDriveComboBox(DriveComboBox* drives);
    // Lists the folder's subfolders again.
    void refresh() { fill(); }

signals:
    void changed();

private:
    void fill();

    QByteArray directory_;
    DriveComboBox* drives_ = nullptr;
};

// The names of a folder's files that match a mask, each kept as the bytes the folder holds, so
// that the file opened is exactly the one listed; an entry costs its name and a few bytes more.
class FileListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit FileListModel(QObject* parent = nullptr);

    // Lists the regular files (and links to them) of `directory` whose names match `mask`,
    // compared without regard to case as on the tool's home platform; hidden files are left
    // out, as Linux file lists do. Sorted by name, again without regard to case.
    void list(const QByteArray& directory, const QString& mask);
    // Why the folder could not be listed by the last list(), or empty.
    const QString& error() const { return error_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The name as it is shown, and as the folder holds it.
    QString name(int row) const;
    QByteArray nativeName(int row) const;

private:
    struct Entry {
        quint32 offset; // in names_
        quint16 length; // a name takes at most 255 bytes
        bool link;
    };
    QByteArray names_;
    std::vector<Entry> entries_;
    QIcon fileIcon_, linkIcon_;
    QString error_;
};

// The files of a folder whose names match a mask; several may be selected.
class FileListBox : public QListView {
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr);
    // The folder, byte for byte as the file system holds it.
    const QByteArray& directory() const { return directory_; }
    void setDirectory(const QByteArray& path);
    const QString& mask() const { return mask_; }
    void setMask(const QString& mask);
    // The edit box shows the current file's name, or the mask while no file is chosen.
    void setFileEdit(QLineEdit* edit);

    int count() const { return model_.rowCount(); }
    // Both throw std::out_of_range for an index that names no entry.
    bool isSelected(int index) const;
    QString name(int index) const;
    // The entry's file, byte for byte as its folder holds it.
    QByteArray nativePath(int index) const;
    // The entry with `name`, or -1.
    int find(const QString& name) const;
    // How many entries after `index` are selected.
    int selectedAfter(int index) const;
    // The selected entry that comes last in the list, or -1.
    int lastSelected() const;
    // The name of that entry, or empty.
    QString lastSelectedName() const;
    // Lists the folder again; the files still there stay selected.
    void refresh();
    // Why the folder could not be listed, or empty.
    const QString& listError() const { return model_.error(); }
    // While held, the list keeps its entries: a run walks them by their place. It is listed
    // again when it is let go.
    void hold(bool held);

signals:
    // The selection changed.
    void changed();
    // The list was made again from the folder.
    void refreshed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void checkIndex(int index) const;
    void showSelection();
    void watch();
    void folderChanged();

    FileListModel model_;
    // Follows the folder, so that files made or removed by other programs come and go.
    QFileSystemWatcher watcher_;
    bool held_ = false;
    QByteArray directory_;
    QString mask_ = QStringLiteral("*.*");
    QLineEdit* edit_ = nullptr;
};

// Pairs of description and mask, "description|mask|description|mask...", that set the mask of
// a file list.
class FilterComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit FilterComboBox(QWidget* parent = nullptr);
    void setFilter(const QString& filter);
    QString mask() const;
    void setFileList(FileListBox* files);

private:
    FileListBox* files_ = nullptr;
};

} // namespace talun
