// The tray's windows: the borderless pairing panel with its four digit places, the
// About panel and the preferences pane, and the centring they share.
#pragma once

#include <QDialog>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <array>
#include <cstddef>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPixmap;
class QPushButton;

// Origin of a window centred on a screen: each screen dimension truncated to an
// integer and halved by integer division, minus half the window's dimension
// (floating point). A 300-pixel panel on a 1441-pixel screen gets x 720 - 150 = 570.
QPointF centred_origin(const QSizeF& screen, const QSizeF& window);

// Moves window to centred_origin on the primary screen, offset by that screen's own
// position (which is 0,0 on a single-screen desktop).
void centre_on_main_screen(QWidget* window);

// A borderless panel that stays on top and never takes the keyboard focus: it is
// shown and raised without activation, so the focused window keeps the keyboard.
class CustomWindow : public QWidget {
    Q_OBJECT
  public:
    explicit CustomWindow(QWidget* parent = nullptr);
    QPointF initialLocation;  // kept, not otherwise used

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// text's QR code (libqrencode) as a pixmap: module_px pixels per module, dark on
// white with a quiet zone of four modules. A null pixmap when text cannot be encoded.
QPixmap qr_pixmap(const QString& text, int module_px);

// Shows a four-digit pairing code as four digit images, left to right, under the
// device that asks for it, with the controller page's address and QR code below.
// The panel is as wide as its longest line needs (the longest address a device or
// the page can have included), so that nothing is cut off at any font size.
class PairingPanel : public CustomWindow {
    Q_OBJECT
  public:
    static constexpr int kPlaces = 4;

    explicit PairingPanel(QWidget* parent = nullptr);

    // Clears the four places, then sets each to the image "<c>.png" of the code's
    // characters 0..3. A character without an image, or a place beyond the end of a
    // short code, stays empty.
    void setCode(const QString& code);
    // Empties the places and forgets the device (the panel is being hidden).
    void clearDigits();
    // The device the current code is for, shown above the digits as "<name> at
    // <address> asks to pair" (name and address as the peer sent them: control
    // characters are replaced and a long name is elided in the middle). Another
    // device while a code is shown turns the line into "This code is for <name> at
    // <address>" and adds "<the one before> asked too". A known phone asked for the
    // code because it speaks from a new place (known_elsewhere) reads "<name> at
    // <address>: a known phone asking from a new place".
    void setDevice(const QString& name, const QString& address, bool known_elsewhere = false);
    QString deviceText() const;  // the line above the digits
    QString noteText() const;    // "" unless another device asked while shown
    // The controller page for phones' browsers, shown under the code with its QR
    // code; "" hides it (the panel then has its plain size).
    void setPageUrl(const QString& url);
    QString pageUrl() const { return m_pageUrl; }

    // The resource name shown at place (":/images/4.png"), "" when empty.
    QString digitImage(int place) const;
    QLabel* digitPlace(int place) const { return m_places.at(static_cast<std::size_t>(place)); }

  private:
    struct Device {
        QString name, address;  // made safe, whole
        bool known_elsewhere = false;  // a known phone asking from a new place
        bool operator==(const Device&) const = default;
    };
    // "<name> at <address>" with the name elided so that the whole line, pattern
    // included, is at most width pixels wide.
    QString deviceLine(const QString& pattern, const Device& device, int width) const;
    void showDevice();
    void clearPlaces();
    // Sets the panel's width from its lines and its height from its layout.
    void relayout();
    int contentWidth() const;

    std::array<QLabel*, kPlaces> m_places{};
    std::array<QString, kPlaces> m_names{};
    QLabel* m_title = nullptr;
    QLabel* m_hint = nullptr;
    QLabel* m_device = nullptr;
    QLabel* m_note = nullptr;
    QLabel* m_pageQr = nullptr;
    QLabel* m_pageLead = nullptr;
    QLabel* m_pageLabel = nullptr;
    QString m_pageUrl;
    bool m_shown = false;  // a device's code is on the panel
    Device m_current, m_before;
    bool m_another = false;  // another device asked while a code was shown
};

// The controller page's address and QR code, for the menu's "Play from a phone's
// browser".
class PagePanel : public QWidget {
    Q_OBJECT
  public:
    explicit PagePanel(QWidget* parent = nullptr);
    void setPageUrl(const QString& url);
    QString pageUrl() const { return m_url; }

  private:
    void fitToContents();

    QLabel* m_text = nullptr;
    QLabel* m_qr = nullptr;
    QLabel* m_label = nullptr;
    QString m_url;
};

class AboutPanel : public QWidget {
    Q_OBJECT
  public:
    explicit AboutPanel(QWidget* parent = nullptr);
};

// The desktop name, "Ask for the code every time" and "Known phones may connect
// from any address", with OK and Cancel.
class PreferencesPane : public QWidget {
    Q_OBJECT
  public:
    explicit PreferencesPane(QWidget* parent = nullptr);
    QLineEdit* clientNameField() const { return m_field; }
    QCheckBox* alwaysPairBox() const { return m_alwaysPair; }
    QCheckBox* anyAddressBox() const { return m_anyAddress; }
    QPushButton* okButton() const { return m_ok; }
    // Whether phones' browsers get the controller page (applies from the next start).
    QCheckBox* webControllerBox() const { return m_webController; }
    // Whether controllers get virtual gamepads (applies from the next start).
    QCheckBox* gamepadsBox() const { return m_gamepads; }
    QPushButton* cancelButton() const { return m_cancel; }

  signals:
    void okClicked();
    void cancelClicked();

  private:
    QLineEdit* m_field = nullptr;
    QCheckBox* m_alwaysPair = nullptr;
    QCheckBox* m_anyAddress = nullptr;
    QCheckBox* m_gamepads = nullptr;
    QCheckBox* m_webController = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};
