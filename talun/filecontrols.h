// The controls for choosing files: mounted file systems, the directory tree down to the chosen
// folder, the folder's files that match a mask, and the masks to choose from.
#pragma once

#include <QComboBox>
#include <QListWidget>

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
// a line (a double click, or Enter) chooses that folder.
class DirectoryListBox : public QListWidget {
    Q_OBJECT
public:
    explicit DirectoryListBox(QWidget* parent = nullptr);
    const QString& directory() const { return directory_; }
    // Reports a change when the folder is another one.
    void setDirectory(const QString& path);
    void setDrive(const QString& root) { setDirectory(root); }
    // The drive box follows the chosen folder.
    void setDriveComboBox(DriveComboBox* drives);

signals:
    void changed();

private:
    void fill();

    QString directory_;
    DriveComboBox* drives_ = nullptr;
};

// The files of a folder whose names match a mask, compared without regard to case as on the
// tool's home platform; hidden files are left out, as Linux file lists do.
class FileListBox : public QListWidget {
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr);
    const QString& directory() const { return directory_; }
    void setDirectory(const QString& path);
    const QString& mask() const { return mask_; }
    void setMask(const QString& mask);
    // The edit box shows the current file's name, or the mask while no file is chosen.
    void setFileEdit(QLineEdit* edit);
    // Throws std::out_of_range for an index that names no entry.
    bool isSelected(int index) const;
    // The selected entry that comes last in the list, or empty.
    QString lastSelectedName() const;
    QString filePath(const QString& name) const;
    void refresh();

private:
    void showSelection();

    QString directory_;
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
