#include "atspi_roles.hpp"

#include <array>

namespace qv_platform::atspi {
namespace {

constexpr std::string_view kGroup = "AXGroup";
constexpr std::string_view kUnknown = "AXUnknown";

// Indexed by AT-SPI role. Where the other platform names a control differently from its
// look (a tab is a radio button, a toggle button a check box), its name wins.
constexpr std::array<std::string_view, 130> kRoles = {
    kUnknown,               // 0 invalid
    "AXStaticText",         // 1 accelerator label
    "AXWindow",             // 2 alert
    "AXImage",              // 3 animation
    "AXImage",              // 4 arrow
    kGroup,                 // 5 calendar
    kGroup,                 // 6 canvas
    "AXCheckBox",           // 7 check box
    "AXMenuItem",           // 8 check menu item
    "AXColorWell",          // 9 color chooser
    "AXCell",               // 10 column header
    "AXComboBox",           // 11 combo box
    "AXDateField",          // 12 date editor
    "AXImage",              // 13 desktop icon
    kGroup,                 // 14 desktop frame
    "AXSlider",             // 15 dial
    "AXWindow",             // 16 dialog
    kGroup,                 // 17 directory pane
    kGroup,                 // 18 drawing area
    kGroup,                 // 19 file chooser
    kGroup,                 // 20 filler
    kUnknown,               // 21 focus traversable
    kGroup,                 // 22 font chooser
    "AXWindow",             // 23 frame
    kGroup,                 // 24 glass pane
    "AXWebArea",            // 25 html container
    "AXImage",              // 26 icon
    "AXImage",              // 27 image
    kGroup,                 // 28 internal frame
    "AXStaticText",         // 29 label
    kGroup,                 // 30 layered pane
    "AXList",               // 31 list
    kGroup,                 // 32 list item (a row inside a list box)
    "AXMenu",               // 33 menu (see ax_role)
    "AXMenuBar",            // 34 menu bar
    "AXMenuItem",           // 35 menu item
    kGroup,                 // 36 option pane
    "AXRadioButton",        // 37 page tab
    "AXTabGroup",           // 38 page tab list
    kGroup,                 // 39 panel
    "AXTextField",          // 40 password text
    "AXMenu",               // 41 popup menu
    "AXProgressIndicator",  // 42 progress bar
    "AXButton",             // 43 push button
    "AXRadioButton",        // 44 radio button
    "AXMenuItem",           // 45 radio menu item
    kGroup,                 // 46 root pane
    "AXCell",               // 47 row header
    "AXScrollBar",          // 48 scroll bar
    "AXScrollArea",         // 49 scroll pane
    kUnknown,               // 50 separator
    "AXSlider",             // 51 slider
    "AXIncrementor",        // 52 spin button
    "AXSplitGroup",         // 53 split pane
    kGroup,                 // 54 status bar
    "AXTable",              // 55 table
    "AXCell",               // 56 table cell
    "AXCell",               // 57 table column header
    "AXCell",               // 58 table row header
    "AXMenuItem",           // 59 tear-off menu item
    "AXTextArea",           // 60 terminal
    "AXTextField",          // 61 text (see ax_role)
    "AXCheckBox",           // 62 toggle button
    "AXToolbar",            // 63 tool bar
    "AXHelpTag",            // 64 tool tip
    "AXOutline",            // 65 tree
    "AXOutline",            // 66 tree table
    kUnknown,               // 67 unknown
    kGroup,                 // 68 viewport
    "AXWindow",             // 69 window
    kUnknown,               // 70 extended
    kGroup,                 // 71 header
    kGroup,                 // 72 footer
    kGroup,                 // 73 paragraph
    "AXRuler",              // 74 ruler
    "AXApplication",        // 75 application
    "AXList",               // 76 autocomplete
    "AXTextField",          // 77 edit bar
    kGroup,                 // 78 embedded
    "AXTextField",          // 79 entry (see ax_role)
    kGroup,                 // 80 chart
    "AXStaticText",         // 81 caption
    kGroup,                 // 82 document frame
    "AXHeading",            // 83 heading
    kGroup,                 // 84 page
    kGroup,                 // 85 section
    kUnknown,               // 86 redundant object
    kGroup,                 // 87 form
    "AXLink",               // 88 link
    "AXWindow",             // 89 input method window
    "AXRow",                // 90 table row
    "AXRow",                // 91 tree item
    kGroup,                 // 92 document spreadsheet
    kGroup,                 // 93 document presentation
    "AXTextArea",           // 94 document text
    "AXWebArea",            // 95 document web
    "AXWebArea",            // 96 document email
    kGroup,                 // 97 comment
    "AXList",               // 98 list box
    kGroup,                 // 99 grouping
    kGroup,                 // 100 image map
    kGroup,                 // 101 notification
    kGroup,                 // 102 info bar
    "AXLevelIndicator",     // 103 level bar
    kGroup,                 // 104 title bar
    kGroup,                 // 105 block quote
    kGroup,                 // 106 audio
    kGroup,                 // 107 video
    kGroup,                 // 108 definition
    kGroup,                 // 109 article
    kGroup,                 // 110 landmark
    kGroup,                 // 111 log
    kGroup,                 // 112 marquee
    kGroup,                 // 113 math
    "AXLevelIndicator",     // 114 rating
    kGroup,                 // 115 timer
    "AXStaticText",         // 116 static
    kGroup,                 // 117 math fraction
    kGroup,                 // 118 math root
    kGroup,                 // 119 subscript
    kGroup,                 // 120 superscript
    "AXList",               // 121 description list
    kGroup,                 // 122 description term
    kGroup,                 // 123 description value
    kGroup,                 // 124 footnote
    kGroup,                 // 125 content deletion
    kGroup,                 // 126 content insertion
    kGroup,                 // 127 mark
    kGroup,                 // 128 suggestion
    "AXMenuButton",         // 129 push button menu
};

static_assert(kRoles.back() == "AXMenuButton", "one entry per AT-SPI role, in order");

constexpr std::uint32_t kRoleFileChooser = 19;
constexpr std::uint32_t kRoleInputMethodWindow = 89;

}  // namespace

std::string_view ax_role(std::uint32_t role, bool multi_line,
                         std::optional<std::uint32_t> parent_role) {
  switch (role) {
    case kRoleText:
    case kRoleEntry:
      return multi_line ? "AXTextArea" : "AXTextField";
    case kRoleMenu:
      if (parent_role == kRoleMenuBar) return "AXMenuBarItem";
      if (parent_role == kRoleMenu || parent_role == kRolePopupMenu) return "AXMenuItem";
      return "AXMenu";
    case kRoleListItem:
      return parent_role == kRoleListBox ? "AXRow" : kGroup;
    default:
      return role < kRoles.size() ? kRoles[role] : kUnknown;
  }
}

bool is_window_role(std::uint32_t role) {
  return role == kRoleFrame || role == kRoleDialog || role == kRoleWindow || role == kRoleAlert ||
         role == kRoleFileChooser || role == kRoleInputMethodWindow;
}

}  // namespace qv_platform::atspi
