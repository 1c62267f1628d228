// Ambervane dashboard script
