#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// The new room dialog: asks the server to create the typed room, refreshes
// the main window's room list and shows the server's answer.
class TForm2 : public QDialog
{
    Q_OBJECT

public:
    explicit TForm2(QWidget *parent = nullptr);

    QLabel *Label1;       // "Enter new room name:"
    QLineEdit *Edit1;     // the new room's name, sent as typed
    QPushButton *BitBtn1; // Create
    QPushButton *BitBtn2; // Cancel

    void BitBtn1Click();
};

// The open dialog, null when none is open.
extern TForm2 *Form2;
