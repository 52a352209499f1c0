#!/usr/bin/env python3
"""Writes the fourteen Cuewell skins (Qt style sheets) from one template.

Each skin is a palette plus a few traits (flat or raised buttons, corner
radius, frame weight). The template styles every control the player and its
dialogs use, so each skin is complete. Run it after changing a palette; the
.qss files it writes are kept in the repository and shipped as they are.
"""
import pathlib

# name, title, palette and traits. Keys:
#   bg window, panel group/tab face, fg text, muted secondary/disabled text,
#   btn/btn2 button gradient top/bottom, btnfg button text, border, hover,
#   pressed, accent (focus, selection, chunks), accentfg text on accent,
#   field/fieldfg edit fields, play the Play caption's red while a slot plays,
#   playbg the Play button face, radius, weight (px of frame lines), warn the
#   countdown's colour in a cart's last seconds (optional: amber on a dark
#   window, dark orange on a light one when absent).
SKINS = [
    ("skin01-charcoal", "Charcoal: dark studio grey with amber",
     dict(bg="#232323", panel="#2c2c2c", fg="#e8e8e8", muted="#9a9a9a", btn="#4a4a4a", btn2="#3a3a3a",
          btnfg="#f2f2f2", border="#5c5c5c", hover="#565656", pressed="#2a2a2a", accent="#ffb000",
          accentfg="#1a1a1a", field="#161616", fieldfg="#ffd27a", play="#ff6b6b", playbg="#1b1b1b",
          radius=3, weight=1)),
    ("skin02-midnight", "Midnight: deep navy with cyan",
     dict(bg="#0f1a2b", panel="#15243a", fg="#dce8f5", muted="#8aa0bb", btn="#26405f", btn2="#1c3350",
          btnfg="#eaf3ff", border="#35557a", hover="#2f4d72", pressed="#132338", accent="#35d0ff",
          accentfg="#06121e", field="#0a1320", fieldfg="#9fe6ff", play="#ff6e6e", playbg="#0b1422",
          radius=4, weight=1)),
    ("skin03-forest", "Forest: dark green studio",
     dict(bg="#142019", panel="#1b2a21", fg="#e1eee4", muted="#93ab9a", btn="#2f4a39", btn2="#243b2d",
          btnfg="#eef7f0", border="#3f6250", hover="#385847", pressed="#15251b", accent="#7ddc8f",
          accentfg="#0c1a10", field="#0d1711", fieldfg="#bff0c8", play="#ff7070", playbg="#0f1a13",
          radius=2, weight=1)),
    ("skin04-aubergine", "Aubergine: dark plum with lilac",
     dict(bg="#1e1424", panel="#281b30", fg="#efe4f4", muted="#a892b4", btn="#46305a", btn2="#38264a",
          btnfg="#f7eefc", border="#5e4474", hover="#53396a", pressed="#21162b", accent="#d9a3ff",
          accentfg="#1d1026", field="#150e1a", fieldfg="#e6c8ff", play="#ff7a7a", playbg="#170f1c",
          radius=6, weight=1)),
    ("skin05-daylight", "Daylight: clean light grey with blue",
     dict(bg="#eef0f2", panel="#f7f8f9", fg="#1d2126", muted="#5f6872", btn="#ffffff", btn2="#e3e7eb",
          btnfg="#1d2126", border="#a9b1ba", hover="#f3f7fb", pressed="#d2d9e0", accent="#1a6fd1",
          accentfg="#ffffff", field="#ffffff", fieldfg="#10141a", play="#c40000", playbg="#ffffff",
          radius=4, weight=1)),
    ("skin06-paper", "Paper: warm cream and ink",
     dict(bg="#f4eddc", panel="#faf5e8", fg="#2b2418", muted="#6e624c", btn="#fffaf0", btn2="#ebe1c9",
          btnfg="#2b2418", border="#b6a47e", hover="#fffdf6", pressed="#ddd0b0", accent="#8a5a14",
          accentfg="#fffaf0", field="#fffdf7", fieldfg="#2b2418", play="#b80000", playbg="#fffaf0",
          radius=2, weight=1)),
    ("skin07-sky", "Sky: light blue",
     dict(bg="#e3eef9", panel="#f0f6fc", fg="#0f2740", muted="#4d6680", btn="#ffffff", btn2="#d3e4f5",
          btnfg="#0f2740", border="#8fb0d0", hover="#f0f7ff", pressed="#bcd4ec", accent="#0b5cad",
          accentfg="#ffffff", field="#ffffff", fieldfg="#0f2740", play="#c00000", playbg="#ffffff",
          radius=8, weight=1)),
    ("skin08-mint", "Mint: light green",
     dict(bg="#e4f3ea", panel="#f1f9f4", fg="#12301f", muted="#4c6b59", btn="#ffffff", btn2="#d2eadc",
          btnfg="#12301f", border="#8dbfa1", hover="#f2fbf5", pressed="#bddfca", accent="#117a43",
          accentfg="#ffffff", field="#ffffff", fieldfg="#12301f", play="#c00000", playbg="#ffffff",
          radius=5, weight=1)),
    ("skin09-contrast-dark", "High contrast: white and yellow on black",
     dict(bg="#000000", panel="#000000", fg="#ffffff", muted="#d0d0d0", btn="#000000", btn2="#000000",
          btnfg="#ffffff", border="#ffffff", hover="#1f1f1f", pressed="#333333", accent="#ffff00",
          accentfg="#000000", field="#000000", fieldfg="#ffff00", play="#ff5c5c", playbg="#000000",
          radius=0, weight=2)),
    ("skin10-contrast-light", "High contrast: black on white",
     dict(bg="#ffffff", panel="#ffffff", fg="#000000", muted="#333333", btn="#ffffff", btn2="#ffffff",
          btnfg="#000000", border="#000000", hover="#e6e6e6", pressed="#cccccc", accent="#0000c8",
          accentfg="#ffffff", field="#ffffff", fieldfg="#000000", play="#b00000", playbg="#ffffff",
          radius=0, weight=2)),
    ("skin11-console", "Console: brushed steel mixing desk",
     dict(bg="#a9afb5", panel="#b9bec3", fg="#0d1013", muted="#30363c", btn="#e4e7ea", btn2="#b4bac0",
          btnfg="#0d1013", border="#4c5359", hover="#eef0f2", pressed="#a0a6ac", accent="#1d4f91",
          accentfg="#ffffff", field="#f3f5f7", fieldfg="#0d1013", play="#c00000", playbg="#eceef0",
          warn="#5e2a00", radius=3, weight=1)),
    ("skin12-on-air", "On Air: slate studio, the player's first look",
     dict(bg="#2b3138", panel="#333a42", fg="#edf1f5", muted="#a3adb8", btn="#49525c", btn2="#3b434c",
          btnfg="#f5f8fa", border="#5d6773", hover="#55606b", pressed="#2a3037", accent="#4fb3ff",
          accentfg="#0c1620", field="#1f242a", fieldfg="#d6ecff", play="#ff6161", playbg="#1c2126",
          radius=4, weight=1)),
    ("skin13-classic", "Classic: silver desktop",
     dict(bg="#c0c0c0", panel="#c8c8c8", fg="#000000", muted="#404040", btn="#e0e0e0", btn2="#c0c0c0",
          btnfg="#000000", border="#6f6f6f", hover="#ececec", pressed="#a8a8a8", accent="#000080",
          accentfg="#ffffff", field="#ffffff", fieldfg="#000000", play="#c00000", playbg="#e4e4e4",
          radius=0, weight=1)),
    ("skin14-ember", "Ember: dark brown with orange",
     dict(bg="#221812", panel="#2c2018", fg="#f4e6da", muted="#b39a86", btn="#52392a", btn2="#422e21",
          btnfg="#fff2e6", border="#6e4e39", hover="#5e4231", pressed="#25190f", accent="#ff8a3d",
          accentfg="#1e120a", field="#17100b", fieldfg="#ffcfa8", play="#ff6b6b", playbg="#1a120c",
          radius=3, weight=1)),
]

TEMPLATE = """/* Cuewell skin: {title}. Written by make-skins.py. */
QWidget {{
  background-color: {bg};
  color: {fg};
  selection-background-color: {accent};
  selection-color: {accentfg};
}}
QWidget:disabled {{ color: {muted}; }}
QMainWindow, QDialog {{ background-color: {bg}; }}
QToolTip {{
  background-color: {field}; color: {fieldfg};
  border: {weight}px solid {accent}; padding: 2px;
}}
QLabel {{ background: transparent; }}

QMenuBar {{ background-color: {panel}; color: {fg}; border-bottom: {weight}px solid {border}; }}
QMenuBar::item {{ background: transparent; padding: 3px 9px; }}
QMenuBar::item:selected {{ background-color: {accent}; color: {accentfg}; }}
QMenu {{ background-color: {panel}; color: {fg}; border: {weight}px solid {border}; padding: 2px; }}
QMenu::item {{ padding: 4px 22px 4px 14px; }}
QMenu::item:selected {{ background-color: {accent}; color: {accentfg}; }}
QMenu::item:disabled {{ color: {muted}; }}
QMenu::separator {{ height: {weight}px; background: {border}; margin: 3px 6px; }}

QPushButton {{
  color: {btnfg};
  background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 {btn}, stop:1 {btn2});
  border: {weight}px solid {border};
  border-radius: {radius}px;
  padding: 2px 6px;
}}
QPushButton:hover {{ background-color: {hover}; }}
QPushButton:pressed {{ background-color: {pressed}; }}
QPushButton:focus {{ border: {focus}px solid {accent}; }}
QPushButton:default {{ border: {focus}px solid {accent}; }}
QPushButton:disabled {{ color: {muted}; background-color: {panel}; border-color: {muted}; }}
/* The slots' Play buttons: a face on which the playing red stays readable. */
QPushButton[slotPlay="true"] {{ background-color: {playbg}; }}
QPushButton[slotPlay="true"]:hover {{ background-color: {hover}; }}
QPushButton[playing="true"] {{ color: {play}; border: {focus}px solid {play}; }}

QLineEdit, QComboBox, QSpinBox, QAbstractSpinBox {{
  background-color: {field}; color: {fieldfg};
  border: {weight}px solid {border}; border-radius: {radius}px; padding: 1px 4px;
}}
QLineEdit:focus, QComboBox:focus {{ border: {focus}px solid {accent}; }}
QLineEdit:disabled, QComboBox:disabled {{ color: {muted}; }}
QComboBox QAbstractItemView {{
  background-color: {field}; color: {fieldfg};
  border: {weight}px solid {accent};
  selection-background-color: {accent}; selection-color: {accentfg};
}}

QGroupBox {{
  background-color: {panel};
  border: {weight}px solid {border}; border-radius: {radius}px;
  margin-top: 8px; padding-top: 6px;
}}
QGroupBox::title {{
  subcontrol-origin: margin; subcontrol-position: top left;
  left: 8px; padding: 0 3px; color: {fg}; background-color: {bg};
}}
QGroupBox QRadioButton, QGroupBox QCheckBox, QGroupBox QLabel {{ background: transparent; }}

QRadioButton, QCheckBox {{ spacing: 6px; background: transparent; }}
QRadioButton::indicator, QCheckBox::indicator {{
  width: 12px; height: 12px;
  border: {weight}px solid {border}; background-color: {field};
}}
QRadioButton::indicator {{ border-radius: 7px; }}
QCheckBox::indicator {{ border-radius: {smallradius}px; }}
QRadioButton::indicator:checked, QCheckBox::indicator:checked {{
  background-color: {accent}; border: {focus}px solid {fg};
}}
QRadioButton::indicator:hover, QCheckBox::indicator:hover {{ border-color: {accent}; }}
QRadioButton::indicator:disabled, QCheckBox::indicator:disabled {{
  background-color: {panel}; border-color: {muted};
}}
QRadioButton:focus, QCheckBox:focus {{ color: {accent}; }}

QSlider::groove:horizontal {{
  height: 6px; background: {field}; border: {weight}px solid {border}; border-radius: 3px;
}}
QSlider::sub-page:horizontal {{ background: {accent}; border-radius: 3px; }}
QSlider::handle:horizontal {{
  width: 12px; margin: -6px 0;
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 {btn}, stop:1 {btn2});
  border: {weight}px solid {fg}; border-radius: {smallradius}px;
}}

QProgressBar {{
  background-color: {field}; color: {fieldfg};
  border: {weight}px solid {border}; border-radius: {smallradius}px; text-align: center;
}}
QProgressBar::chunk {{ background-color: {accent}; }}

QTabWidget::pane {{ background-color: {panel}; border: {weight}px solid {border}; top: -1px; }}
QTabBar::tab {{
  background-color: {btn2}; color: {btnfg};
  border: {weight}px solid {border}; border-bottom: none;
  padding: 4px 14px; margin-right: 2px;
  border-top-left-radius: {radius}px; border-top-right-radius: {radius}px;
}}
QTabBar::tab:selected {{ background-color: {panel}; color: {fg}; }}

QStatusBar, QLabel#StatusBar1 {{
  background-color: {panel}; color: {fg}; border: {weight}px solid {border};
}}

QScrollBar:vertical, QScrollBar:horizontal {{ background: {panel}; border: none; }}
QScrollBar:vertical {{ width: 12px; }}
QScrollBar:horizontal {{ height: 12px; }}
QScrollBar::handle {{ background: {btn}; border: {weight}px solid {border}; border-radius: 4px; }}
QScrollBar::handle:vertical {{ min-height: 20px; }}
QScrollBar::handle:horizontal {{ min-width: 20px; }}
QScrollBar::add-line, QScrollBar::sub-line {{ width: 0; height: 0; }}

QAbstractItemView {{
  background-color: {field}; color: {fieldfg};
  alternate-background-color: {panel};
  selection-background-color: {accent}; selection-color: {accentfg};
}}
QHeaderView::section {{
  background-color: {btn2}; color: {btnfg}; border: {weight}px solid {border}; padding: 2px 4px;
}}

/* The info window's raised frame and links. */
QFrame#Panel1 {{ background-color: {panel}; border: {weight}px solid {border}; }}
QLabel#ProductName {{ color: {fg}; }}
QLabel#WebLabel, QLabel#MailLabel {{ color: {linkfg}; }}
/* The hotkey editor's warning in the skin's readable red. */
QLabel#EscLabel {{ color: {play}; }}
/* The countdown beside "Time:" in a cart's last seconds (it flashes on this colour). */
QLabel#LabelRemain {{ qproperty-warningColor: {warn}; }}
"""


def luminance(colour):
    """Relative luminance of "#rrggbb" (as contrast ratios use it)."""
    def channel(v):
        return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5))
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def main():
    here = pathlib.Path(__file__).resolve().parent
    for name, title, p in SKINS:
        values = dict(p)
        values["title"] = title
        values["focus"] = p["weight"] + 1
        values["smallradius"] = min(p["radius"], 3)
        values.setdefault("linkfg", p["accent"])
        values.setdefault("warn", "#ffb020" if luminance(p["bg"]) < 0.2 else "#7a3600")
        (here / f"{name}.qss").write_text(TEMPLATE.format(**values))


if __name__ == "__main__":
    main()
