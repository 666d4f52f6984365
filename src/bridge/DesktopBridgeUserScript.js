// Placeholder: the page script comes next.
