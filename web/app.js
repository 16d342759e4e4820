// The web application.
