fn evaluate( { 1 }
