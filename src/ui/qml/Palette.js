.pragma library
// The views' named colours: the popover and settings window use a dark surface.
var primary = "#f2f3f5"
var secondary = "#9ea3ad"
var surface = "#1d1f24"
var accent = "#4c8dff"
var green = "#34c759"
var yellow = "#ffcc00"
var red = "#ff453a"
var blue = "#0a84ff"
var orange = "#ff9f0a"
var cyan = "#32d2f5"

// The island is black; its menus a near-black a shade lighter, so they read as raised.
var islandMenu = "#1c1c1e"
// Text on the island by emphasis. The quietest still stands out from the black by WCAG's 4.5:1
// (white at 0.55 reads 6.3:1; a card's faint fill under it barely changes that).
var islandSecondary = Qt.rgba(1, 1, 1, 0.7)
var islandQuiet = Qt.rgba(1, 1, 1, 0.55)

// The first-run window's palette.
var onboardingOrange = Qt.rgba(1.0, 0.623, 0.039, 1)
var onboardingPurple = Qt.rgba(0.749, 0.353, 0.949, 1)
var onboardingBlue = Qt.rgba(0.039, 0.517, 1.0, 1)
var onboardingGreen = Qt.rgba(0.188, 0.82, 0.345, 1)
var onboardingSky = Qt.rgba(0.392, 0.824, 1.0, 1)
var roundedFont = "NanumSquareRound"
var monoFont = "DejaVu Sans Mono"

function onboarding(name) {
    switch (name) {
    case "orange": return onboardingOrange
    case "purple": return onboardingPurple
    case "blue": return onboardingBlue
    case "green": return onboardingGreen
    default: return onboardingSky
    }
}

// `color` at an opacity.
function alpha(color, opacity) {
    return Qt.rgba(color.r, color.g, color.b, opacity)
}

function named(name) {
    switch (name) {
    case "green": return green
    case "yellow": return yellow
    case "red": return red
    case "blue": return blue
    case "orange": return orange
    case "cyan": return cyan
    case "accent": return accent
    case "secondary": return secondary
    default: return primary
    }
}

// "#rrggbb" at an opacity, as "#aarrggbb".
function faded(color, opacity) {
    var text = String(color)
    if (text.length !== 7)
        return text
    var alpha = Math.round(opacity * 255).toString(16)
    return "#" + (alpha.length < 2 ? "0" + alpha : alpha) + text.substring(1)
}

// Glyphs standing in for the symbols the settings views name; the island and the popover draw
// Symbol items instead.
function glyph(symbol) {
    switch (symbol) {
    case "cpu": return "\u25A3"
    case "gearshape": case "gear": return "\u2699"
    case "iphone": return "\u260E"
    case "person.fill": return "\u263A"
    case "bell": return "\u266A"
    case "checkmark.circle.fill": return "\u2714"
    case "exclamationmark.triangle": return "\u26A0"
    default: return ""
    }
}
